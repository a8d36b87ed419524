// Folder transfers: the selection is split into files and folders, the folders are walked by the
// back end while the files it finds are queued in batches, destination folders are made in one
// call, and a folder card follows the whole run.
import { errorText, invoke, listen, type UnlistenFn } from '~/lib/bridge'
import { countRun, finishedNotice } from '~/lib/transfer-notices'
import { newConflictBatch, skipsConflictCheck, type ConflictBatch, type ConflictPolicyApi } from './useConflictPolicy'
import { isSafeListedName, joinPath, trimTrailingSlashes, unsafeNameMessage, type Way } from './transferPaths'
import { joinsRun, RecordFeed, TransferPump, type PumpTask } from './transferPump'
import type { FolderProgressApi } from './usePipelineFolderProgress'
import type { PipelineHost, TransferEntry, TransferOptions } from './useTransferPipeline'
import {
  clampConcurrency, ignoredRow, queuedRow, skippedRow, watchTransferRun, type TransferQueueApi, type TransferQueueItem, type TransferSpec,
} from './useTransferQueue'

// --- crawl records as the back end sends them ---------------------------------------------------

interface CrawlFile { local_path: string; remote_path: string; file_name: string; size: number }
interface CrawlDir { local_path: string; remote_path: string; dir_name: string }
interface CrawlIgnored { local_path: string; remote_path: string; item_name: string; is_dir: boolean; matched_pattern: string }
interface CrawlResult { files?: CrawlFile[]; directories?: CrawlDir[]; ignored?: CrawlIgnored[]; unreadable_directories?: string[] }

export const unreadableFolderText = (path: string) => `Could not read the folder '${path}': its contents were not transferred`
interface CrawlBatchPayload { crawl_id: string; files: CrawlFile[]; total_files: number; total_directories: number }

const KIND: Record<Way, 'dl' | 'ul' | 'r2r'> = { download: 'dl', upload: 'ul', r2r: 'r2r' }

interface FolderJob {
  id: string
  way: Way
  ids: Set<string>
  stopped: boolean
  pump: TransferPump
}

export interface FolderRunDeps {
  queue: TransferQueueApi
  policy: ConflictPolicyApi
  host: PipelineHost
  folders: FolderProgressApi
  now: () => number
  linger: { files: number; r2r: number }
  makeId: (kind: string) => string
  label: (sessionId: string | null | undefined) => string
  isCancelled: (id: string) => boolean
  ensureTransferReady(): void
  specFor(way: Way, id: string, entry: TransferEntry, destination: string, sessionId: string, srcSessionId?: string, serverUrl?: string): TransferSpec
  downloadRun(sessionId: string, tasks: readonly PumpTask[], onSettled: (id: string) => void): Promise<void>
  resolveLocalFolder(given?: string): Promise<string>
  currentRemoteFolderOf(sessionId: string): string | undefined
  remoteDestFolder(destSessionId: string, given?: string): string
  refreshRemoteTarget(sessionId: string, folder: string): Promise<void>
  startDownload(sessionId: string, entry: TransferEntry, localFolder?: string, options?: TransferOptions): Promise<void>
  startUpload(sessionId: string, entry: TransferEntry, remoteFolder?: string, options?: TransferOptions): Promise<void>
  transferRemoteToRemote(src: string, dest: string, entry: TransferEntry, destFolder?: string, options?: TransferOptions): Promise<void>
}

export function usePipelineFolderRuns(deps: FolderRunDeps) {
  const {
    queue, policy, host, folders, now, linger, makeId, label, isCancelled, ensureTransferReady, specFor, downloadRun,
    resolveLocalFolder, currentRemoteFolderOf, remoteDestFolder, refreshRemoteTarget, startDownload, startUpload, transferRemoteToRemote,
  } = deps
  const jobs = new Map<string, FolderJob>()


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
    // One label for the run's rows: looking it up among the sessions per row costs more than the row.
    const serverUrl = label(sessionId)
    const pump = new TransferPump({
      onEnqueue: (task) => {
        job.ids.add(task.transferId)
        queue.scheduleNewTransfersFlush(queuedRow(specFor(way, task.transferId, task.file, task.destination, sessionId, run.srcSessionId, serverUrl), now()))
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
    // A failed check is not taken as "absent": those files are checked one by one. The walk only
    // reads, so it starts beside the check; its records wait for the check's answer.
    const brandNew = new Set<string>()
    const checked = Promise.all(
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
    // Crawl records are queued in slices with the page's turn between them: a walk sends thousands
    // in a burst, and handled at once they would hold the frames, the queue's flush and the
    // workers' next calls until the walk ended.
    const feed = new RecordFeed<CrawlFile>(addRecord, { stopped })
    let isChecked = false
    const early: CrawlFile[][] = []
    const take = (files: CrawlFile[]) => (isChecked ? feed.add(files) : void early.push(files))
    const afterCheck = checked.then(() => {
      isChecked = true
      for (const files of early.splice(0)) if (!stopped()) feed.add(files)
    })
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
        if (!stopped() && Array.isArray(payload.files)) take(payload.files)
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
      await afterCheck
      // The answer lists every file again: those the batches brought are passed over.
      if (!stopped() && result.files?.length) feed.add(result.files)
      await feed.idle()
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
      // Every record that came is queued before the workers hear that the walk has ended.
      await afterCheck
      await feed.idle()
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

  return { startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer, stopFolder }
}
