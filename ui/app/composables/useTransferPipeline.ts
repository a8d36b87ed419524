// One file's transfer from request to end state (conflict decision, queue row, back-end command
// with its progress listener), transfer ids, requeues, same-server copies, and folder transfers:
// crawl batches queued while the walk runs, destination folders made in one call, folder cards.
import { errorText, invoke, listen, type UnlistenFn } from '~/lib/bridge'
import type { OpEntry } from '~/lib/file-operations'
import { countRun, finishedNotice } from '~/lib/transfer-notices'
import {
  connectionClosedMessage, createIdMaker, isSafeListedName, joinPath, parentFolder, transferFailureText, trimTrailingSlashes, unsafeNameMessage,
} from './transferPaths'
import { joinsRun, TransferPump, type PumpTask } from './transferPump'
import type { FolderProgressApi } from './usePipelineFolderProgress'
import { usePipelineRequeue } from './usePipelineRequeue'
import {
  newConflictBatch, skipsConflictCheck, type ConflictBatch, type ConflictDirection, type ConflictPolicyApi,
} from './useConflictPolicy'
import {
  clampConcurrency, ignoredRow, queuedRow, serverLabel, skippedRow, SKIPPED_TEXT, watchTransferRun,
  type LabelSession, type TransferQueueApi, type TransferQueueItem, type TransferSpec,
} from './useTransferQueue'

export * from './transferPaths'
export * from './transferPump'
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

// --- crawl records as the back end sends them ---------------------------------------------------

interface CrawlFile { local_path: string; remote_path: string; file_name: string; size: number }
interface CrawlDir { local_path: string; remote_path: string; dir_name: string }
interface CrawlIgnored { local_path: string; remote_path: string; item_name: string; is_dir: boolean; matched_pattern: string }
interface CrawlResult { files?: CrawlFile[]; directories?: CrawlDir[]; ignored?: CrawlIgnored[]; unreadable_directories?: string[] }

export const unreadableFolderText = (path: string) => `Could not read the folder '${path}': its contents were not transferred`
interface CrawlBatchPayload { crawl_id: string; files: CrawlFile[]; total_files: number; total_directories: number }
interface TransferProgressPayload { bytes_transferred: number; total_bytes: number; speed_bytes_per_sec: number; error?: string | null }

type Way = 'download' | 'upload' | 'r2r'
const KIND: Record<Way, 'dl' | 'ul' | 'r2r'> = { download: 'dl', upload: 'ul', r2r: 'r2r' }

interface FolderJob {
  id: string
  way: Way
  ids: Set<string>
  stopped: boolean
  pump: TransferPump
}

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
  const jobs = new Map<string, FolderJob>()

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

  function specFor(way: Way, id: string, entry: TransferEntry, destination: string, sessionId: string, srcSessionId?: string): TransferSpec {
    const size = typeof entry.size === 'number' ? entry.size : 0
    if (way === 'download') {
      return { id, name: entry.name, direction: 'download', size, localPath: destination, remotePath: entry.path, sessionId, serverUrl: label(sessionId) }
    }
    const spec: TransferSpec = { id, name: entry.name, direction: 'upload', size, localPath: entry.path, remotePath: destination, sessionId, serverUrl: label(sessionId) }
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
    // The back end runs the files in order: the first open row is the one transferring.
    const markNext = () => {
      for (const r of rows) {
        if (!open.has(r) || isCancelled(sentId.get(r)!)) continue
        if (r.status !== 'transferring') {
          r.status = 'transferring'
          r.started_at = now()
        }
        return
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

  // --- folder transfers ---------------------------------------------------------------------

  interface FolderRun {
    way: Way
    sessionId: string          // download/upload: the session; r2r: the destination
    srcSessionId?: string      // r2r only
    entries: TransferEntry[]
    folder: string             // normalised destination folder
    absolute: boolean
    rawFolder: string          // as passed in, for the crawl
  }

  const folderRecord = (way: Way) => (way === 'download' ? folders.activeFolderDownload : folders.activeFolderUpload)

  function stopFolder(way: 'download' | 'upload') {
    const record = folderRecord(way)
    const rec = record.value
    if (!rec) return
    rec.isStopping = true
    const job = jobs.get(rec.id)
    if (job) {
      // Only this folder's rows and crawl stop; other transfers run on. One pass over its rows; the
      // back end hears only of those whose command has started.
      job.stopped = true
      const open: string[] = []
      for (const id of job.ids) if (queue.transferMap.get(id)?.is_complete !== true) open.push(id)
      queue.cancelTransfers(open, { onlyStarted: true })
      job.pump.notify()
    }
    record.value = null
  }

  async function runFolder(run: FolderRun): Promise<void> {
    const { way, sessionId } = run
    const kind = KIND[way]
    ensureTransferReady()
    const batch = newConflictBatch()
    const join = (name: string) => joinPath(run.folder, name, run.absolute)
    const ignoreOn = host.ignoreEnabled()
    const jobId = `folder-${kind}-${now()}-${makeId('job')}`
    const pump = new TransferPump({
      onEnqueue: (task) => {
        job.ids.add(task.transferId)
        queue.scheduleNewTransfersFlush(queuedRow(specFor(way, task.transferId, task.file, task.destination, sessionId, run.srcSessionId), now()))
      },
      onFinishScanning: () => queue.flushNewTransfersNow(),
    })
    const job: FolderJob = { id: jobId, way, ids: new Set(), stopped: false, pump }
    const stopped = () => queue.isCancellingAll.value || job.stopped

    // Selected entries an ignore rule excludes get a row each and are not transferred.
    const ignored: TransferQueueItem[] = []
    const refused: TransferQueueItem[] = []
    const kept: TransferEntry[] = []
    for (const e of run.entries) {
      const rule = ignoreOn ? host.matchIgnore(e.name) : null
      const dest = join(e.name)
      if (rule !== null) {
        const spec = specFor(way, makeId(`ign-${kind}`), { ...e, size: e.is_dir ? 0 : e.size }, dest, sessionId, run.srcSessionId)
        ignored.push(ignoredRow(spec, rule || e.name, !!e.is_dir, now()))
      } else if (way === 'download' && !isSafeListedName(e.name)) {
        const spec = specFor(way, makeId(kind), e, dest, sessionId)
        refused.push({ ...queuedRow(spec, now()), is_complete: true, status: 'failed', completed_at: now(), error: unsafeNameMessage(e.name), ...(e.is_dir ? { is_dir: true } : {}) })
      } else {
        kept.push(e)
      }
    }
    queue.addFailedRows([...refused, ...ignored])
    if (ignored.length > 0) {
      const n = ignored.length
      host.triggerTransferToast(`Transfer filter: Ignored ${n} item${n > 1 ? 's' : ''} (${ignored[0]!.file_name}${n > 1 ? '…' : ''})`)
    }

    for (const e of kept) if (!e.is_dir) pump.push({ transferId: makeId(kind), file: e, destination: join(e.name) })
    const selectedFolders = kept.filter((e) => e.is_dir)
    const record = folderRecord(way)
    if (selectedFolders.length > 0) {
      const first = selectedFolders[0]!.name
      record.value = {
        id: jobId,
        folderName: selectedFolders.length > 1 ? `${first} (+${selectedFolders.length - 1} folders)` : first,
        totalFiles: 0, totalFolders: selectedFolders.length, completedFiles: 0,
        isScanning: true, isStopping: false, isComplete: false,
      }
      jobs.set(jobId, job)
    }

    const jobLabel = way === 'download' ? 'Download' : way === 'upload' ? 'Upload' : 'Remote-to-remote'
    const notifier = () => pump.notify()
    queue.activeWorkersNotifiers.add(notifier)

    const scan = selectedFolders.length > 0 ? scanFolders(run, job, selectedFolders, batch, join) : Promise.resolve()
    // A folder whose walk failed gets a failed row, so that a cut or move keeps its source.
    const scanning = scan
      .catch((err) => {
        console.error(`${jobLabel} folder scan failed:`, err)
        queue.addFailedRows(selectedFolders.map((e) => ({
          ...queuedRow(specFor(way, makeId(kind), { ...e, size: 0 }, join(e.name), sessionId, run.srcSessionId), now()),
          is_complete: true, is_dir: true, status: 'failed' as const, completed_at: now(), error: `Folder scan failed: ${errorText(err)}`,
        })))
      })
      .finally(() => pump.finishScanning())

    const single = (task: PumpTask) => {
      const options: TransferOptions = { skipRefresh: true, preEnqueuedTransferId: task.transferId, skipConflictCheck: task.skipConflictCheck, batch }
      if (way === 'download') return startDownload(sessionId, task.file, undefined, { ...options, exactLocalPath: task.destination })
      if (way === 'upload') return startUpload(sessionId, task.file, undefined, { ...options, exactRemotePath: task.destination })
      return transferRemoteToRemote(run.srcSessionId!, sessionId, task.file, undefined, { ...options, exactDestPath: task.destination })
    }
    const working = pump.runWorkers(
      clampConcurrency(queue.maxSimultaneousTransfers.value),
      async (task) => {
        await single(task)
        const rec = record.value
        if (rec && !isCancelled(task.transferId)) rec.completedFiles += 1
      },
      {
        shouldStop: stopped,
        beforeTask: () => queue.waitIfQueuePaused(),
        onTaskError: (task, err) => console.error(`${jobLabel} transfer failed for ${task.file.name}:`, err),
        ...(way === 'download'
          ? {
              joins: joinsRun,
              runMany: (tasks: PumpTask[]) =>
                downloadRun(sessionId, tasks, () => {
                  const rec = record.value
                  if (rec) rec.completedFiles += 1
                }),
            }
          : {}),
      },
    )
    await Promise.all([scanning, working])
    queue.flushNewTransfersNow()
    queue.activeWorkersNotifiers.delete(notifier)
    jobs.delete(jobId)

    const rec = record.value
    if (rec) {
      if (!rec.isStopping && !queue.isCancellingAll.value && !job.stopped) {
        rec.isComplete = true
        const recId = rec.id
        setTimeout(() => {
          if (record.value?.id === recId && record.value.isComplete) record.value = null
        }, way === 'r2r' ? linger.r2r : linger.files)
      } else if (rec.id === jobId) {
        record.value = null
      }
    }
  }

  async function scanFolders(run: FolderRun, job: FolderJob, selected: TransferEntry[], batch: ConflictBatch, join: (n: string) => string) {
    const { way, sessionId } = run
    const kind = KIND[way]
    const record = folderRecord(way)
    const stopped = () => queue.isCancellingAll.value || job.stopped
    const destRemote = way !== 'download'

    // Destination folders that are not there yet: nothing below them needs a conflict check.
    // A failed check is not taken as "absent": those files are checked one by one.
    const brandNew = new Set<string>()
    await Promise.all(
      selected.map(async (f) => {
        const path = join(f.name)
        try {
          const info = await invoke<{ exists: boolean }>('sftp_check_conflict', { sessionId: destRemote ? sessionId : null, path, isRemote: destRemote })
          if (info && info.exists === false) brandNew.add(path)
        } catch (err) {
          console.warn('Failed to check destination folder, checking its files one by one:', err)
        }
      }),
    )

    const crawlId = makeId(`crawl-${kind}`)
    const seenPaths = new Set<string>()
    const addRecord = (rec: CrawlFile) => {
      if (stopped()) return
      const key = way === 'upload' ? rec.local_path || rec.remote_path : rec.remote_path || rec.local_path
      if (seenPaths.has(key)) return
      seenPaths.add(key)
      const destination = way === 'upload' ? rec.remote_path : rec.local_path
      job.pump.push({
        transferId: makeId(kind),
        file: { name: rec.file_name, path: key, is_dir: false, is_symlink: false, size: Number(rec.size) || 0, modified: 0, permissions: 0o644 },
        destination,
        skipConflictCheck: skipsConflictCheck(destination, brandNew, policy.conflictPolicy.value, batch),
      })
    }
    const current = () => (record.value?.id === job.id ? record.value : null)
    const folderRows = (idKind: string, message: string) =>
      queue.addFailedRows(
        selected.map((f) => ({
          ...skippedRow(specFor(way, makeId(idKind), { ...f, size: 0 }, join(f.name), sessionId, run.srcSessionId), now()),
          is_dir: true,
          error: message,
        })),
      )

    let unlisten: UnlistenFn | null = null
    try {
      unlisten = await listen<CrawlBatchPayload>(way === 'upload' ? 'sftp:crawl:local_batch' : 'sftp:crawl:remote_batch', ({ payload }) => {
        if (!payload || payload.crawl_id !== crawlId) return
        for (const f of payload.files ?? []) {
          if (stopped()) break
          addRecord(f)
        }
        const rec = current()
        if (rec) {
          rec.totalFiles = Math.max(rec.totalFiles, Number(payload.total_files) || 0, seenPaths.size)
          rec.totalFolders = Math.max(rec.totalFolders, Number(payload.total_directories) || 0, way === 'upload' ? selected.length : 0)
        }
      })
      const ignorePatterns = host.ignoreEnabled() ? host.ignorePatterns() : []
      const raw =
        way === 'upload'
          ? await invoke<CrawlResult | CrawlFile[]>('sftp_crawl_local_paths', { paths: selected.map((f) => f.path), targetRemoteDir: run.rawFolder, ignorePatterns, crawlId })
          : await invoke<CrawlResult | CrawlFile[]>('sftp_crawl_remote_paths', {
              sessionId: way === 'r2r' ? run.srcSessionId : sessionId, paths: selected.map((f) => f.path), targetLocalDir: run.rawFolder, ignorePatterns, crawlId,
            })
      const result: CrawlResult = Array.isArray(raw) ? { files: raw } : raw ?? {}
      for (const f of result.files ?? []) {
        if (stopped()) break
        addRecord(f)
      }
      // A folder the walk could not read: the transfer is not complete, and a failed row says so.
      const unreadable = result.unreadable_directories ?? []
      if (unreadable.length > 0) {
        queue.addFailedRows(unreadable.map((p) => {
          const name = p.replace(/\/+$/, '').split('/').pop() || p
          return { ...skippedRow(specFor(way, makeId(`${kind}-dir-err`), { name, path: p, is_dir: true, size: 0 }, p, sessionId, run.srcSessionId), now()), is_dir: true, error: unreadableFolderText(p) }
        }))
      }
      const rec = current()
      if (rec) {
        rec.totalFiles = Math.max(result.files?.length ?? 0, seenPaths.size)
        rec.isScanning = false
        rec.totalFolders = Math.max(rec.totalFolders, result.directories?.length ?? 0, selected.length)
      }
      if (way === 'upload' && result.ignored?.length) {
        const rows: TransferQueueItem[] = []
        for (const ig of result.ignored) {
          if (stopped()) break
          const spec: TransferSpec = { id: makeId('ign-ul'), name: ig.item_name, direction: 'upload', size: 0, localPath: ig.local_path, remotePath: ig.remote_path, sessionId, serverUrl: label(sessionId) }
          rows.push(ignoredRow(spec, ig.matched_pattern, ig.is_dir, now()))
        }
        queue.addFailedRows(rows)
        const dirs = result.ignored.filter((i) => i.is_dir)
        if (dirs.length > 0) {
          const n = dirs.length
          host.triggerTransferToast(`Transfer filter: Ignored ${n} folder${n > 1 ? 's' : ''} (${dirs[0]!.item_name}${n > 1 ? '…' : ''}) in upload`)
        } else {
          host.triggerTransferToast(`Transfer filter: Ignored ${result.ignored.length} item(s) matching ignore rules`)
        }
      }
      const dirs = result.directories ?? []
      if (dirs.length > 0 && !stopped()) {
        try {
          if (way === 'download') await invoke('sftp_batch_create_local_dirs', { paths: dirs.map((d) => d.local_path) })
          else if (way === 'upload') await invoke('sftp_batch_create_remote_dirs', { sessionId, paths: dirs.map((d) => d.remote_path) })
          else await invoke('sftp_batch_create_remote_dirs', { sessionId, paths: dirs.map((d) => d.local_path) })
        } catch (err) {
          folderRows(`${kind}-dir-err`, errorText(err))
        }
      }
    } catch (err) {
      folderRows(`${kind}-err`, errorText(err))
      const rec = current()
      if (rec) {
        rec.totalFiles = 0
        rec.isScanning = false
      }
    } finally {
      unlisten?.()
    }
  }

  async function startBatchDownload(sessionId: string, entries: TransferEntry[], localFolder?: string): Promise<void> {
    const raw = await resolveLocalFolder(localFolder)
    // Local folders keep their backslashes: on Linux they are part of a name.
    await runFolder({ way: 'download', sessionId, entries, folder: trimTrailingSlashes(raw), absolute: raw.startsWith('/'), rawFolder: raw })
    const current = host.localPath()
    if (current) {
      host.invalidateLocalCache(trimTrailingSlashes(raw) || '/')
      host.invalidateLocalCache(current)
      void host.fetchLocalDir(current)
    }
  }

  async function startBatchUpload(sessionId: string, entries: TransferEntry[], remoteFolder?: string): Promise<void> {
    const raw = remoteFolder || currentRemoteFolderOf(sessionId) || '.'
    await runFolder({ way: 'upload', sessionId, entries, folder: trimTrailingSlashes(raw), absolute: raw.startsWith('/'), rawFolder: raw })
    const current = currentRemoteFolderOf(sessionId)
    if (sessionId && current) {
      host.invalidateRemoteCache(sessionId, trimTrailingSlashes(raw) || '/')
      host.invalidateRemoteCache(sessionId, current)
      void host.fetchRemoteDir(sessionId, current)
    }
  }

  async function startBatchRemoteToRemoteTransfer(srcSessionId: string, destSessionId: string, entries: TransferEntry[], destFolder?: string): Promise<void> {
    if (entries.length === 0) return
    const folder = remoteDestFolder(destSessionId, destFolder)
    const run = watchTransferRun(queue.rowWatchers, queue.isCancellingAll)
    try {
      await runFolder({ way: 'r2r', sessionId: destSessionId, srcSessionId, entries, folder, absolute: true, rawFolder: folder || '/' })
    } finally {
      run.stop()
    }
    void refreshRemoteTarget(destSessionId, folder || '/')
    const { failures, completed } = run.outcome()
    const mine = (r: TransferQueueItem) => r.session_id === destSessionId && (r.src_session_id ?? destSessionId) === srcSessionId
    const counts = countRun({ failures: failures.filter(mine), completed: completed.filter(mine) })
    const done = `Finished remote-to-remote transfer of ${entries.length} item(s)`
    const notice = finishedNotice(done, `Remote-to-remote transfer of ${entries.length} item(s) failed`, counts)
    host.triggerTransferToast(notice.message, notice.isError)
  }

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
