// One file's transfer from request to end state (conflict decision, queue row, back-end command
// with its progress listener), transfer ids and same-server copies. Folder transfers and requeues
// are built on it in their own composables.
import { errorText, invoke, listen, type UnlistenFn } from '~/lib/bridge'
import type { OpEntry } from '~/lib/file-operations'
import {
  createIdMaker, isSafeListedName, joinPath, parentFolder, transferFailureText, trimTrailingSlashes, unsafeNameMessage,
  type Way,
} from './transferPaths'
import type { PumpTask } from './transferPump'
import type { FolderProgressApi } from './usePipelineFolderProgress'
import { usePipelineFolderRuns } from './usePipelineFolderRuns'
import { usePipelineRequeue } from './usePipelineRequeue'
import {
  type ConflictBatch, type ConflictDirection, type ConflictPolicyApi,
} from './useConflictPolicy'
import {
  queuedRow, serverLabel, skippedRow, SKIPPED_TEXT,
  type LabelSession, type TransferQueueApi, type TransferQueueItem, type TransferSpec,
} from './useTransferQueue'

export * from './transferPaths'
export * from './transferPump'
export { unreadableFolderText } from './usePipelineFolderRuns'
export { usePipelineFolderProgress, type FolderProgressApi } from './usePipelineFolderProgress'

export const DOWNLOAD_LINGER_MS = 3200
export const REMOTE_TO_REMOTE_LINGER_MS = 3500

/** A listing entry of either pane, or one built from a crawl record or a row. */
export interface TransferEntry extends OpEntry {
  permissions?: number | null
}

export interface TransferOptions {
  skipRefresh?: boolean
  preEnqueuedTransferId?: string
  exactLocalPath?: string
  exactRemotePath?: string
  exactDestPath?: string
  skipConflictCheck?: boolean
  batch?: ConflictBatch
}

export interface FolderTransferProgress {
  id: string
  folderName: string
  totalFiles: number
  totalFolders: number
  completedFiles: number
  isScanning: boolean
  isStopping: boolean
  isComplete: boolean
}

/** What the pipeline needs of the browser state and the settings. */
export interface PipelineHost {
  sessions(): readonly LabelSession[]
  localPath(): string
  currentSessionId(): string | null
  currentRemotePath(): string
  sessionRemotePath(sessionId: string): string | undefined
  initLocal(): Promise<unknown>
  fetchLocalDir(path?: string, opts?: { force?: boolean; background?: boolean }): Promise<unknown>
  fetchRemoteDir(sessionId: string, path?: string, opts?: { force?: boolean; background?: boolean }): Promise<unknown>
  invalidateLocalCache(path?: string): void
  invalidateRemoteCache(sessionId?: string, path?: string): void
  triggerBackgroundLocalRefresh(path: string): void
  triggerBackgroundRemoteRefresh(sessionId: string, path: string): void
  triggerTransferToast(message: string, isError?: boolean): void
  ftpTransferMode(): string
  ignoreEnabled(): boolean
  ignorePatterns(): string[]
  matchIgnore(name: string): string | null
  /** The open session a row of this session runs on now (its replacement after a reconnect), or null when gone. */
  resolveSession?(sessionId: string): string | null
}

interface TransferProgressPayload { bytes_transferred: number; total_bytes: number; speed_bytes_per_sec: number; error?: string | null }

export function useTransferPipeline(deps: {
  queue: TransferQueueApi
  policy: ConflictPolicyApi
  host: PipelineHost
  folders: FolderProgressApi
  now?: () => number
  lingerMs?: { files: number; r2r: number }
}) {
  const { queue, policy, host, folders } = deps
  const now = deps.now ?? Date.now
  const linger = deps.lingerMs ?? { files: DOWNLOAD_LINGER_MS, r2r: REMOTE_TO_REMOTE_LINGER_MS }
  const makeId = createIdMaker(now)

  const label = (sessionId: string | null | undefined) => serverLabel(host.sessions(), sessionId)
  // A row's back-end command that has not returned yet (a cancelled one winds down at its next
  // check and then removes its partial file): a rerun of the row waits for it.
  const commandsInFlight = new WeakMap<TransferQueueItem, Promise<void>>()
  const isCancelled = (id: string) => queue.cancelledTransferIds.has(id)

  function ensureTransferReady() {
    if (!queue.isCancellingAll.value) return
    queue.isCancellingAll.value = false
    invoke('sftp_reset_cancel_transfers').catch(() => undefined)
  }

  function currentRemoteFolderOf(sessionId: string): string | undefined {
    if (host.currentSessionId() === sessionId && host.currentRemotePath()) return host.currentRemotePath()
    return host.sessionRemotePath(sessionId)
  }

  async function resolveLocalFolder(given?: string): Promise<string> {
    let folder = given || host.localPath()
    if (!folder) {
      await host.initLocal()
      folder = host.localPath()
    }
    if (!folder) {
      folder = String(await invoke<string>('sftp_get_default_local_path'))
      await host.fetchLocalDir(folder)
    }
    return folder
  }

  function specFor(way: Way, id: string, entry: TransferEntry, destination: string, sessionId: string, srcSessionId?: string, serverUrl = label(sessionId)): TransferSpec {
    const size = typeof entry.size === 'number' ? entry.size : 0
    if (way === 'download') {
      return { id, name: entry.name, direction: 'download', size, localPath: destination, remotePath: entry.path, sessionId, serverUrl }
    }
    const spec: TransferSpec = { id, name: entry.name, direction: 'upload', size, localPath: entry.path, remotePath: destination, sessionId, serverUrl }
    if (way === 'r2r' && srcSessionId) spec.srcSessionId = srcSessionId
    return spec
  }

  /** A row that could not even start (an unsafe name): made and failed at once. */
  function refuseRow(spec: TransferSpec, message: string, existing?: boolean) {
    if (!existing) queue.addActiveRow(queuedRow(spec, now()))
    queue.failTransferItem(spec.id, message)
  }

  interface RunArgs {
    way: Way
    spec: TransferSpec
    entry: TransferEntry
    destination: string
    checkSessionId: string | null
    options: TransferOptions
    command: string
    args: Record<string, unknown>
    afterSuccess: () => void
  }

  const PROGRESS_LABEL: Record<Way, string> = { download: 'download', upload: 'upload', r2r: 'remote-to-remote' }
  const CONFLICT_DIRECTION: Record<Way, ConflictDirection> = { download: 'download', upload: 'upload', r2r: 'transfer' }

  async function runTransfer(a: RunArgs): Promise<void> {
    const { spec, options } = a
    const id = spec.id
    const action = options.skipConflictCheck
      ? 'overwrite'
      : await policy.determineConflictAction({
          direction: CONFLICT_DIRECTION[a.way],
          fileName: spec.name,
          source: { size: a.entry.size ?? 0, modified: a.entry.modified ?? 0, path: a.entry.path },
          destinationPath: a.destination,
          sessionId: a.checkSessionId,
          destinationIsRemote: a.way !== 'download',
          batch: options.batch,
        })
    // Cancelled while the decision waited (a dialog, a cancel-all): nothing to start.
    if (isCancelled(id) || (queue.isCancellingAll.value && options.preEnqueuedTransferId)) return
    const existing = queue.transferMap.get(id)
    if (action === 'skip') {
      if (existing) {
        existing.is_complete = true
        existing.completed_at = now()
        existing.error = SKIPPED_TEXT
        existing.bytes_transferred = existing.total_bytes
        existing.status = 'failed'
        queue.activeRunningIds.delete(id)
        queue.activeTransfers.value = queue.activeTransfers.value.filter((r) => r !== existing)
        queue.addFailedRows([existing])
      } else {
        queue.addFailedRows([skippedRow(spec, now())])
      }
      queue.scheduleProgressFlush()
      return
    }
    const row = existing ?? queuedRow(spec, now())
    if (!existing) queue.addActiveRow(row)
    queue.scheduleProgressFlush()

    let unlisten: UnlistenFn | null = null
    try {
      unlisten = await listen<TransferProgressPayload>(`sftp:progress:${id}`, ({ payload }) => {
        const r = queue.transferMap.get(id)
        if (!r || isCancelled(id) || r.is_complete) return
        queue.activeRunningIds.add(id)
        r.status = 'transferring'
        r.bytes_transferred = Number(payload.bytes_transferred) || 0
        if (Number(payload.total_bytes)) r.total_bytes = Number(payload.total_bytes)
        r.speed_bytes_per_sec = Number(payload.speed_bytes_per_sec) || 0
        if (payload.error) {
          r.error = payload.error
          r.status = 'failed'
        }
        queue.scheduleProgressFlush()
      })
    } catch (err) {
      console.error(`Failed to attach ${PROGRESS_LABEL[a.way]} progress listener:`, err)
    }
    try {
      // Cancelled while the listener was set up: its id never reaches the back end.
      if (isCancelled(id)) return
      row.status = 'transferring'
      row.started_at = now()
      queue.activeRunningIds.add(id)
      queue.scheduleProgressFlush()
      const command = invoke(a.command, { ...a.args, conflictAction: a.way === 'r2r' ? 'overwrite' : action })
      const ended = command.then(() => undefined, () => undefined)
      commandsInFlight.set(row, ended)
      void ended.then(() => {
        if (commandsInFlight.get(row) === ended) commandsInFlight.delete(row)
      })
      try {
        await command
      } catch (err) {
        const text = transferFailureText(errorText(err), row.server_url || spec.serverUrl)
        queue.failTransferItem(id, text)
        throw new Error(text)
      }
      queue.completeTransferItem(id, spec.size)
      a.afterSuccess()
    } finally {
      unlisten?.()
    }
  }

  function refreshLocalAfter(destination: string, skipRefresh?: boolean) {
    host.triggerBackgroundLocalRefresh(destination)
    const current = host.localPath()
    if (skipRefresh || !current) return
    host.invalidateLocalCache(parentFolder(destination))
    host.invalidateLocalCache(current)
    void host.fetchLocalDir(current)
  }

  function refreshRemoteAfter(sessionId: string, destination: string, skipRefresh?: boolean) {
    host.triggerBackgroundRemoteRefresh(sessionId, destination)
    const current = currentRemoteFolderOf(sessionId)
    if (skipRefresh || !current) return
    host.invalidateRemoteCache(sessionId, parentFolder(destination))
    host.invalidateRemoteCache(sessionId, current)
    void host.fetchRemoteDir(sessionId, current)
  }

  async function startDownload(sessionId: string, entry: TransferEntry, localFolder?: string, options: TransferOptions = {}): Promise<void> {
    if (entry.is_dir) return startBatchDownload(sessionId, [entry], localFolder)
    if (queue.activeTransfers.value.length === 0) ensureTransferReady()
    let destination = options.exactLocalPath
    const id = options.preEnqueuedTransferId ?? makeId('dl')
    if (destination === undefined) {
      const folder = await resolveLocalFolder(localFolder)
      destination = joinPath(trimTrailingSlashes(folder), entry.name, folder.startsWith('/'))
      if (!isSafeListedName(entry.name)) {
        const message = unsafeNameMessage(entry.name)
        refuseRow(specFor('download', id, entry, destination, sessionId), message, queue.transferMap.has(id))
        throw new Error(message)
      }
    }
    const dest = destination
    await runTransfer({
      way: 'download',
      spec: specFor('download', id, entry, dest, sessionId),
      entry,
      destination: dest,
      checkSessionId: null,
      options,
      command: 'sftp_download',
      args: {
        sessionId, transferId: id, remotePath: entry.path, localPath: dest,
        fileSize: typeof entry.size === 'number' ? entry.size : null, ftpTransferMode: host.ftpTransferMode(),
      },
      afterSuccess: () => refreshLocalAfter(dest, options.skipRefresh),
    })
  }

  /**
   * Downloads a run of crawl-found files (each without a conflict question) in one back-end call,
   * which runs them one after another. Each row ends with its file's final progress event, or else
   * with the call's answer for it; `onSettled` hears of each row that ended and was not cancelled.
   */
  async function downloadRun(sessionId: string, tasks: readonly PumpTask[], onSettled: (id: string) => void): Promise<void> {
    const rows: TransferQueueItem[] = []
    const specs = new Map<string, TransferSpec>()
    for (const t of tasks) {
      const id = t.transferId
      if (isCancelled(id) || queue.isCancellingAll.value) continue
      const spec = specFor('download', id, t.file, t.destination, sessionId)
      let row = queue.transferMap.get(id)
      if (!row) {
        row = queuedRow(spec, now())
        queue.addActiveRow(row)
      }
      specs.set(id, spec)
      rows.push(row)
    }
    if (rows.length === 0) return
    const open = new Set(rows)
    // Ids as sent: a requeue gives a row a new id while this call may still answer for the old one.
    const sentId = new Map(rows.map((r) => [r, r.transfer_id]))
    // The back end runs the files in order: the first open row is the one transferring. Rows only
    // leave `open` and cancelled ids stay cancelled, so the search goes on from where it stopped.
    let nextOpen = 0
    const markNext = () => {
      while (nextOpen < rows.length && (!open.has(rows[nextOpen]!) || isCancelled(sentId.get(rows[nextOpen]!)!))) nextOpen++
      const r = rows[nextOpen]
      if (r && r.status !== 'transferring') {
        r.status = 'transferring'
        r.started_at = now()
      }
    }
    const settle = (row: TransferQueueItem, error: string | null | undefined) => {
      if (!open.delete(row)) return
      const id = sentId.get(row)!
      if (error) {
        queue.failTransferItem(id, transferFailureText(error, specs.get(id)!.serverUrl))
      } else {
        queue.completeTransferItem(id, specs.get(id)!.size)
        host.triggerBackgroundLocalRefresh(specs.get(id)!.localPath)
      }
      if (!isCancelled(id)) onSettled(id)
      markNext()
      queue.scheduleProgressFlush()
    }
    const unlisteners: UnlistenFn[] = []
    try {
      for (const row of rows) {
        const id = sentId.get(row)!
        try {
          unlisteners.push(await listen<TransferProgressPayload & { is_complete?: boolean }>(`sftp:progress:${id}`, ({ payload }) => {
            if (!open.has(row) || isCancelled(id) || row.is_complete) return
            queue.activeRunningIds.add(id)
            row.bytes_transferred = Number(payload.bytes_transferred) || 0
            if (Number(payload.total_bytes)) row.total_bytes = Number(payload.total_bytes)
            row.speed_bytes_per_sec = Number(payload.speed_bytes_per_sec) || 0
            if (payload.is_complete) settle(row, payload.error)
            else queue.scheduleProgressFlush()
          }))
        } catch (err) {
          console.error('Failed to attach download progress listener:', err)
        }
      }
      // Cancelled while the listeners were set up: those ids never reach the back end.
      const sent = rows.filter((r) => !isCancelled(sentId.get(r)!))
      for (const r of rows) if (isCancelled(sentId.get(r)!)) open.delete(r)
      if (sent.length === 0) return
      for (const r of sent) queue.activeRunningIds.add(sentId.get(r)!)
      markNext()
      queue.scheduleProgressFlush()
      const command = invoke<Array<string | null>>('sftp_download_files', {
        sessionId, conflictAction: 'overwrite', ftpTransferMode: host.ftpTransferMode(),
        files: sent.map((r) => {
          const spec = specs.get(sentId.get(r)!)!
          return { transferId: spec.id, remotePath: spec.remotePath, localPath: spec.localPath, fileSize: spec.size }
        }),
      })
      const ended = command.then(() => undefined, () => undefined)
      for (const r of sent) commandsInFlight.set(r, ended)
      void ended.then(() => {
        for (const r of sent) if (commandsInFlight.get(r) === ended) commandsInFlight.delete(r)
      })
      let outcomes: Array<string | null> = []
      let failure: string | null = null
      try {
        const answer = await command
        outcomes = Array.isArray(answer) ? answer : []
      } catch (err) {
        failure = errorText(err)
      }
      sent.forEach((r, i) => {
        const outcome = failure ?? (i < outcomes.length ? outcomes[i] : 'No answer for this file from the application')
        settle(r, typeof outcome === 'string' ? outcome : null)
      })
    } finally {
      for (const u of unlisteners) u()
    }
  }

  async function startUpload(sessionId: string, entry: TransferEntry, remoteFolder?: string, options: TransferOptions = {}): Promise<void> {
    if (entry.is_dir) return startBatchUpload(sessionId, [entry], remoteFolder)
    if (queue.activeTransfers.value.length === 0) ensureTransferReady()
    const id = options.preEnqueuedTransferId ?? makeId('ul')
    let dest = options.exactRemotePath
    if (dest === undefined) {
      const folder = remoteFolder || currentRemoteFolderOf(sessionId) || '.'
      dest = joinPath(trimTrailingSlashes(folder), entry.name, folder.startsWith('/'))
    }
    const destination = dest
    await runTransfer({
      way: 'upload',
      spec: specFor('upload', id, entry, destination, sessionId),
      entry,
      destination,
      checkSessionId: sessionId,
      options,
      command: 'sftp_upload',
      args: {
        sessionId, transferId: id, localPath: entry.path, remotePath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null, ftpTransferMode: host.ftpTransferMode(),
      },
      afterSuccess: () => refreshRemoteAfter(sessionId, destination, options.skipRefresh),
    })
  }

  function remoteDestFolder(destSessionId: string, given?: string): string {
    const raw = given || host.sessionRemotePath(destSessionId) || host.currentRemotePath() || '/'
    return trimTrailingSlashes(raw.replace(/\\/g, '/'))
  }

  async function transferRemoteToRemote(srcSessionId: string, destSessionId: string, entry: TransferEntry, destFolder?: string, options: TransferOptions = {}): Promise<void> {
    if (entry.is_dir) return startBatchRemoteToRemoteTransfer(srcSessionId, destSessionId, [entry], destFolder)
    if (queue.activeTransfers.value.length === 0) ensureTransferReady()
    const id = options.preEnqueuedTransferId ?? makeId('r2r')
    const folder = remoteDestFolder(destSessionId, destFolder)
    const destination = options.exactDestPath ?? joinPath(folder, entry.name, true)
    await runTransfer({
      way: 'r2r',
      spec: specFor('r2r', id, entry, destination, destSessionId, srcSessionId),
      entry,
      destination,
      checkSessionId: destSessionId,
      options,
      command: 'sftp_transfer_remote_to_remote',
      args: {
        srcSessionId, destSessionId, transferId: id, srcPath: entry.path, destPath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null,
      },
      afterSuccess: () => {
        if (!options.skipRefresh) void refreshRemoteTarget(destSessionId, parentFolder(destination) || '/')
      },
    })
  }

  async function copyRemotePaths(sessionId: string, paths: string[], targetDir: string): Promise<void> {
    const target = trimTrailingSlashes(targetDir.replace(/\\/g, '/')) || '/'
    await invoke('sftp_copy_remote_paths', { sessionId, paths, targetDir: target })
    await refreshRemoteTarget(sessionId, target)
  }

  /**
   * A remote folder changed: its cached listing goes, and the folder the session shows is listed
   * again. The pane stays where it is, also when the changed folder is another one.
   */
  async function refreshRemoteTarget(sessionId: string, folder: string): Promise<void> {
    host.invalidateRemoteCache(sessionId, folder)
    const current = currentRemoteFolderOf(sessionId)
    if (!current) return
    host.invalidateRemoteCache(sessionId, current)
    await host.fetchRemoteDir(sessionId, current)
  }

  const { startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer, stopFolder } = usePipelineFolderRuns({
    queue, policy, host, folders, now, linger, makeId, label, isCancelled, ensureTransferReady, specFor, downloadRun,
    resolveLocalFolder, currentRemoteFolderOf, remoteDestFolder, refreshRemoteTarget, startDownload, startUpload, transferRemoteToRemote,
  })

  const { requeueTransfers, requeueAll, requeueTransfer, retryTransfer, retryAllFailed } = usePipelineRequeue({
    queue, host, now, makeId, label, commandsInFlight, ensureTransferReady,
    startDownload, startUpload, transferRemoteToRemote, startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer,
  })

  return {
    makeTransferId: makeId,
    ensureTransferReady, startDownload, startUpload, transferRemoteToRemote, copyRemotePaths,
    startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer,
    stopActiveFolderUpload: () => stopFolder('upload'),
    stopActiveFolderDownload: () => stopFolder('download'),
    requeueTransfers, requeueAll, requeueTransfer, retryTransfer, retryAllFailed,
  }
}

export type TransferPipelineApi = ReturnType<typeof useTransferPipeline>
