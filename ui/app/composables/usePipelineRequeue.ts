// Requeue of finished rows: each row runs again under a fresh id, on its session as it is now
// (the one that replaced it after a reconnect), or fails at once when its connection is gone.
import { newConflictBatch, type ConflictBatch } from './useConflictPolicy'
import { connectionClosedMessage, parentFolder } from './transferPaths'
import type { PipelineHost, TransferEntry, TransferOptions } from './useTransferPipeline'
import type { TransferQueueApi, TransferQueueItem } from './useTransferQueue'

export interface RequeueDeps {
  queue: TransferQueueApi
  host: PipelineHost
  now: () => number
  makeId: (kind: string) => string
  label: (sessionId: string | null | undefined) => string
  commandsInFlight: WeakMap<TransferQueueItem, Promise<void>>
  ensureTransferReady(): void
  startDownload(sessionId: string, entry: TransferEntry, localFolder?: string, options?: TransferOptions): Promise<void>
  startUpload(sessionId: string, entry: TransferEntry, remoteFolder?: string, options?: TransferOptions): Promise<void>
  transferRemoteToRemote(src: string, dest: string, entry: TransferEntry, destFolder?: string, options?: TransferOptions): Promise<void>
  startBatchDownload(sessionId: string, entries: TransferEntry[], localFolder?: string): Promise<void>
  startBatchUpload(sessionId: string, entries: TransferEntry[], remoteFolder?: string): Promise<void>
  startBatchRemoteToRemoteTransfer(src: string, dest: string, entries: TransferEntry[], destFolder?: string): Promise<void>
}

export function usePipelineRequeue(deps: RequeueDeps) {
  const {
    queue, host, now, makeId, label, commandsInFlight, ensureTransferReady,
    startDownload, startUpload, transferRemoteToRemote, startBatchDownload, startBatchUpload, startBatchRemoteToRemoteTransfer,
  } = deps

  /** A row's session as it is now: the same, the one that replaced it after a reconnect, or null when gone. */
  function liveSession(sessionId: string): string | null {
    if (host.resolveSession) return host.resolveSession(sessionId)
    return host.sessions().some((s) => s.sessionId === sessionId) ? sessionId : null
  }

  async function rerun(row: TransferQueueItem, batch: ConflictBatch): Promise<void> {
    await commandsInFlight.get(row)
    if (!row.session_id) return
    const sid = liveSession(row.session_id)
    const src = row.src_session_id ? liveSession(row.src_session_id) : undefined
    if (!sid || src === null) {
      queue.failTransferItem(row.transfer_id, connectionClosedMessage(row.server_url || label(row.session_id)))
      return
    }
    if (sid !== row.session_id) {
      row.session_id = sid
      row.server_url = label(sid)
    }
    if (src) row.src_session_id = src
    const base: TransferOptions = { skipRefresh: true, preEnqueuedTransferId: row.transfer_id, batch }
    if (row.is_dir) {
      // A row standing for a whole folder starts that folder's transfer anew; its rows replace this one.
      queue.removeTransfers([row.transfer_id])
      const entry = (path: string, name = row.file_name): TransferEntry => ({ name, path, is_dir: true, size: 0, modified: 0 })
      if (row.direction === 'download') return startBatchDownload(sid, [entry(row.remote_path)], parentFolder(row.local_path) || undefined)
      if (row.src_session_id && row.src_session_id !== sid) return startBatchRemoteToRemoteTransfer(row.src_session_id, sid, [entry(row.local_path)], parentFolder(row.remote_path) || '/')
      return startBatchUpload(sid, [entry(row.local_path)], parentFolder(row.remote_path) || undefined)
    }
    const file = (path: string): TransferEntry => ({ name: row.file_name, path, is_dir: false, size: row.total_bytes, modified: 0, permissions: 0o644 })
    if (row.direction === 'download' && row.remote_path) return startDownload(sid, file(row.remote_path), undefined, { ...base, exactLocalPath: row.local_path })
    if (row.src_session_id && row.src_session_id !== sid && row.local_path)
      return transferRemoteToRemote(row.src_session_id, sid, file(row.local_path), undefined, { ...base, exactDestPath: row.remote_path })
    if (row.direction === 'upload' && row.local_path) return startUpload(sid, file(row.local_path), undefined, { ...base, exactRemotePath: row.remote_path })
  }

  async function requeueTransfers(rows: readonly TransferQueueItem[]): Promise<void> {
    if (rows.length === 0) return
    const at = now()
    for (const r of rows) {
      // A fresh id: the old one may stay cancelled in the back end, and late reports of its
      // command must not touch the rerun.
      queue.transferMap.delete(r.transfer_id)
      r.transfer_id = makeId(r.src_session_id && r.src_session_id !== r.session_id ? 'r2r' : r.direction === 'download' ? 'dl' : 'ul')
      r.is_complete = false
      delete r.error
      r.bytes_transferred = 0
      r.speed_bytes_per_sec = 0
      r.started_at = at
      delete r.completed_at
      r.status = 'queued'
    }
    queue.reactivateRows(rows)
    queue.scheduleProgressFlush()
    ensureTransferReady()
    const batch = newConflictBatch()
    await queue.runWithConcurrency(rows, queue.maxSimultaneousTransfers.value || 3, async (row) => {
      await queue.waitIfQueuePaused()
      try {
        await rerun(row, batch)
      } catch (err) {
        console.error('Failed to execute requeued transfer:', row.file_name, err)
      }
    })
    const current = host.localPath()
    if (current) {
      host.invalidateLocalCache(current)
      void host.fetchLocalDir(current)
    }
    const sid = host.currentSessionId()
    if (sid && host.currentRemotePath()) {
      host.invalidateRemoteCache(sid, host.currentRemotePath())
      void host.fetchRemoteDir(sid, host.currentRemotePath())
    }
  }

  function requeueAll(which: 'failed' | 'successful' | 'all' | string = 'all'): Promise<void> {
    const rows =
      which === 'failed' ? queue.failedTransfers.value
      : which === 'successful' ? queue.completedTransfers.value
      : [...queue.failedTransfers.value, ...queue.completedTransfers.value]
    return requeueTransfers([...rows])
  }

  const requeueTransfer = (row: TransferQueueItem) => requeueTransfers([row])
  function retryTransfer(id: string): Promise<void> {
    const row = queue.transferMap.get(id)
    return row ? requeueTransfers([row]) : Promise.resolve()
  }
  const retryAllFailed = () => requeueAll('failed')

  return { requeueTransfers, requeueAll, requeueTransfer, retryTransfer, retryAllFailed }
}
