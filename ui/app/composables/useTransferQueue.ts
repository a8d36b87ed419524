// The transfer queue: three row lists kept cheap to update (rows are shared objects changed
// in place; lists are replaced on structural changes; at most one republication per frame),
// and the global controls: concurrency, pause/resume, cancel one or all, auto-removal.
import { computed, markRaw, ref, shallowRef, triggerRef, watch, type Ref } from 'vue'
import { invoke } from '~/lib/bridge'
import { local, type SafeStorage } from '~/lib/storage'

export type TransferDirection = 'download' | 'upload'
export type TransferStatus = 'queued' | 'transferring' | 'completed' | 'failed'
export type TransferPriority = 'Highest' | 'High' | 'Normal' | 'Low' | 'Lowest'

export interface TransferQueueItem {
  transfer_id: string
  file_name: string
  direction: TransferDirection
  bytes_transferred: number
  total_bytes: number
  speed_bytes_per_sec: number
  is_complete: boolean
  local_path: string
  remote_path: string
  session_id: string
  src_session_id?: string
  server_url: string
  priority: TransferPriority
  started_at: number
  completed_at?: number
  status: TransferStatus
  error?: string
  is_dir?: boolean
}

export interface TransferSpec {
  id: string
  name: string
  direction: TransferDirection
  size: number
  localPath: string
  remotePath: string
  sessionId: string
  srcSessionId?: string
  serverUrl: string
}

export interface LabelSession {
  sessionId: string
  host: string
  port?: number | null
  username: string
  protocol?: string
}

export const CANCELLED_TEXT = 'Cancelled by user'
export const SKIPPED_TEXT = 'Skipped (file exists)'
export const DEFAULT_MAX_TRANSFERS = 3
export const MAX_TRANSFERS_LIMIT = 10
export const NEW_ROWS_FLUSH_MS = 60
export const REPAINT_FALLBACK_MS = 40
export const CANCEL_ALL_SETTLE_MS = 350
const MAX_TRANSFERS_KEY = 'tarnvale_max_transfers'
const AUTO_REMOVE_KEY = 'tarnvale_auto_remove_successful'

/** Display label of a session's server; "sftp://remote" when unknown. */
export function serverLabel(sessions: readonly LabelSession[] | null | undefined, sessionId: string | null | undefined): string {
  if (!sessionId) return 'sftp://remote'
  try {
    const s = sessions?.find((x) => x.sessionId === sessionId)
    if (!s) return 'sftp://remote'
    const port = s.port && s.port !== 22 && s.port !== 21 ? `:${s.port}` : ''
    return `${s.protocol || 'sftp'}://${s.username}@${s.host}${port}`
  } catch {
    return 'sftp://remote'
  }
}

/** Number of transfers run at once: 1..10, with 0 or nonsense meaning 3. */
export function clampConcurrency(value: unknown): number {
  const n = Math.floor(Number(value))
  if (!Number.isFinite(n) || n === 0) return DEFAULT_MAX_TRANSFERS
  return Math.min(MAX_TRANSFERS_LIMIT, Math.max(1, n))
}

export function readMaxTransfers(raw: string | null): number {
  const n = Number(raw)
  return raw === null || raw === '' || !Number.isFinite(n) || n === 0 ? DEFAULT_MAX_TRANSFERS : n
}

export function baseRow(spec: TransferSpec, at = Date.now()): TransferQueueItem {
  const row: TransferQueueItem = {
    transfer_id: spec.id,
    file_name: spec.name,
    direction: spec.direction,
    bytes_transferred: 0,
    total_bytes: spec.size,
    speed_bytes_per_sec: 0,
    is_complete: false,
    local_path: spec.localPath,
    remote_path: spec.remotePath,
    session_id: spec.sessionId,
    server_url: spec.serverUrl,
    priority: 'Normal',
    started_at: at,
    status: 'queued',
  }
  if (spec.srcSessionId) row.src_session_id = spec.srcSessionId
  return row
}

export const queuedRow = (spec: TransferSpec, at = Date.now()): TransferQueueItem => baseRow(spec, at)

export function skippedRow(spec: TransferSpec, at = Date.now()): TransferQueueItem {
  return { ...baseRow(spec, at), bytes_transferred: spec.size, is_complete: true, error: SKIPPED_TEXT, completed_at: at, status: 'failed' }
}

export function ignoredRow(spec: TransferSpec, rule: string, isDir: boolean, at = Date.now()): TransferQueueItem {
  return { ...baseRow(spec, at), is_complete: true, is_dir: isDir, error: `Ignored (filter rule: ${rule})`, completed_at: at, status: 'failed' }
}

export interface RunOutcome {
  /** Rows that did not complete: failed, skipped, ignored, cancelled or unfinished. */
  failures: TransferQueueItem[]
  completed: TransferQueueItem[]
}

export interface TransferRunWatch {
  /** True once a cancel-all was seen since the watch began. */
  cancelled(): boolean
  /** The rows that entered the queue since the watch began, split by their end. */
  outcome(): RunOutcome
  stop(): void
}

/** Watches the queue from now on: the rows a transfer run makes and any cancel-all. */
export function watchTransferRun(rowWatchers: Set<(row: TransferQueueItem) => void>, isCancellingAll: Ref<boolean>): TransferRunWatch {
  const seen = new Set<TransferQueueItem>()
  const onRow = (row: TransferQueueItem) => void seen.add(row)
  rowWatchers.add(onRow)
  let cancelled = isCancellingAll.value
  const stopCancel = watch(isCancellingAll, (v) => { if (v) cancelled = true }, { flush: 'sync' })
  return {
    cancelled: () => cancelled || isCancellingAll.value,
    outcome() {
      const failures: TransferQueueItem[] = []
      const completed: TransferQueueItem[] = []
      for (const r of seen) (r.status === 'completed' && !r.error ? completed : failures).push(r)
      return { failures, completed }
    },
    stop() {
      rowWatchers.delete(onRow)
      stopCancel()
    },
  }
}

export interface TransferQueueOptions {
  clearFolderProgress?: () => void
  storage?: SafeStorage
  now?: () => number
  requestFrame?: ((cb: () => void) => unknown) | null
  flushMs?: number
  cancelSettleMs?: number
}

export function useTransferQueue(opts: TransferQueueOptions = {}) {
  const storage = opts.storage ?? local
  const now = opts.now ?? Date.now
  const flushMs = opts.flushMs ?? NEW_ROWS_FLUSH_MS
  const cancelSettleMs = opts.cancelSettleMs ?? CANCEL_ALL_SETTLE_MS
  const requestFrame =
    opts.requestFrame !== undefined
      ? opts.requestFrame
      : typeof window !== 'undefined' && typeof window.requestAnimationFrame === 'function'
        ? (cb: () => void) => window.requestAnimationFrame(() => cb())
        : null

  const activeTransfers = shallowRef<TransferQueueItem[]>([])
  const completedTransfers = shallowRef<TransferQueueItem[]>([])
  const failedTransfers = shallowRef<TransferQueueItem[]>([])
  const cancelledTransfers = shallowRef<TransferQueueItem[]>([])
  // Plain collections (kept raw, also when reached through the store): lookups, not view state.
  const transferMap = markRaw(new Map<string, TransferQueueItem>())
  const activeRunningIds = markRaw(new Set<string>())
  const cancelledTransferIds = markRaw(new Set<string>())
  const lastCancelAt = ref(0)
  const isCancellingAll = ref(false)
  const isQueueProcessing = ref(true)
  const maxSimultaneousTransfers = ref(readMaxTransfers(storage.getItem(MAX_TRANSFERS_KEY)))
  const autoRemoveSuccessful = ref(storage.getItem(AUTO_REMOVE_KEY) === 'true')
  const activeWorkersNotifiers = markRaw(new Set<() => void>())
  /** Told of every row that enters the queue (new, born finished, or requeued). */
  const rowWatchers = markRaw(new Set<(row: TransferQueueItem) => void>())
  const announce = (row: TransferQueueItem) => { for (const w of rowWatchers) w(row) }

  watch(maxSimultaneousTransfers, (v) => storage.setItem(MAX_TRANSFERS_KEY, String(v)), { flush: 'sync' })
  watch(autoRemoveSuccessful, (v) => storage.setItem(AUTO_REMOVE_KEY, v ? 'true' : 'false'), { flush: 'sync' })

  let pendingNew: TransferQueueItem[] = []
  let flushTimer: ReturnType<typeof setTimeout> | null = null
  let repaintPending = false
  let pausedWaiters: Array<() => void> = []
  let cancelTimer: ReturnType<typeof setTimeout> | null = null

  const totalTransferSpeed = computed(() => {
    const rows = activeTransfers.value
    let sum = 0
    if (activeRunningIds.size > 0) {
      for (const id of activeRunningIds) sum += transferMap.get(id)?.speed_bytes_per_sec ?? 0
      return sum
    }
    for (const r of rows) sum += r.speed_bytes_per_sec || 0
    return sum
  })
  const totalActiveBytes = computed(() => activeTransfers.value.reduce((s, r) => s + (r.total_bytes || 0), 0))
  const totalTransferredBytes = computed(() => activeTransfers.value.reduce((s, r) => s + (r.bytes_transferred || 0), 0))
  const overallProgressPercent = computed(() =>
    totalActiveBytes.value > 0 ? Math.min(100, (totalTransferredBytes.value / totalActiveBytes.value) * 100) : 0,
  )
  const transfers = computed(() => [...activeTransfers.value, ...failedTransfers.value, ...completedTransfers.value])

  function scheduleProgressFlush() {
    if (repaintPending) return
    repaintPending = true
    const publish = () => {
      repaintPending = false
      if (!applyFinished()) triggerRef(activeTransfers)
    }
    if (requestFrame) requestFrame(publish)
    else setTimeout(publish, REPAINT_FALLBACK_MS)
  }

  function cancelFlushTimer() {
    if (flushTimer !== null) clearTimeout(flushTimer)
    flushTimer = null
  }

  function scheduleNewTransfersFlush(row: TransferQueueItem) {
    if (isCancellingAll.value) return
    transferMap.set(row.transfer_id, row)
    announce(row)
    pendingNew.push(row)
    if (flushTimer === null) flushTimer = setTimeout(flushNewTransfersNow, flushMs)
  }

  function flushNewTransfersNow() {
    applyFinished()
    cancelFlushTimer()
    const rows = pendingNew
    pendingNew = []
    if (isCancellingAll.value || rows.length === 0) return
    const keep = rows.filter((r) => !r.is_complete && !cancelledTransferIds.has(r.transfer_id))
    if (keep.length > 0) activeTransfers.value = [...activeTransfers.value, ...keep]
  }

  // Transfers that end on their own are moved out of the active list with the next repaint, all
  // of one frame in one replacement per list: a folder of small files ends several per frame.
  let finished: Array<{ row: TransferQueueItem; target: typeof failedTransfers | null }> = []
  function finishLater(row: TransferQueueItem, target: typeof failedTransfers | null) {
    finished.push({ row, target })
    scheduleProgressFlush()
  }
  // Rows that were put into the completed or failed list and may still be there. A row that is not
  // here is in neither list, so a frame's finished rows go to the front without a look through
  // all the rows those lists hold (20,000 rows, every frame).
  const mayBeFinished = new WeakSet<TransferQueueItem>()
  const placeFinished = (rows: readonly TransferQueueItem[]) => { for (const r of rows) mayBeFinished.add(r) }
  /** Applies the moves waiting for the repaint; true when the active list was replaced. */
  function applyFinished(): boolean {
    if (finished.length === 0) return false
    const batch = finished
    finished = []
    const leaving = new Set(batch.map((f) => f.row))
    activeTransfers.value = activeTransfers.value.filter((r) => !leaving.has(r))
    for (const target of [completedTransfers, failedTransfers]) {
      const mine = batch.filter((f) => f.target === target)
      if (mine.length === 0) continue
      const unique = [...new Set(mine.map((f) => f.row))]
      const present = unique.some((r) => mayBeFinished.has(r)) ? new Set(target.value) : null
      const rows = (present ? unique.filter((r) => !present.has(r)) : unique).reverse()
      if (rows.length > 0) {
        placeFinished(rows)
        target.value = [...rows, ...target.value]
      }
    }
    return true
  }

  function completeTransferItem(id: string, size?: number | null) {
    activeRunningIds.delete(id)
    if (cancelledTransferIds.has(id)) return
    const row = transferMap.get(id)
    if (row) {
      row.speed_bytes_per_sec = 0
      row.is_complete = true
      row.completed_at = now()
      if (row.error) {
        row.status = 'failed'
        finishLater(row, failedTransfers)
      } else {
        row.bytes_transferred = row.total_bytes || size || 0
        row.status = 'completed'
        if (autoRemoveSuccessful.value) {
          transferMap.delete(id)
          finishLater(row, null)
        } else {
          finishLater(row, completedTransfers)
        }
      }
    }
    scheduleProgressFlush()
  }

  function failTransferItem(id: string, message: string) {
    activeRunningIds.delete(id)
    if (cancelledTransferIds.has(id)) return
    const row = transferMap.get(id)
    if (!row) return
    row.is_complete = true
    row.status = 'failed'
    row.completed_at = now()
    row.error = message
    row.speed_bytes_per_sec = 0
    finishLater(row, failedTransfers)
  }

  function waitIfQueuePaused(): Promise<void> {
    if (isQueueProcessing.value || isCancellingAll.value) return Promise.resolve()
    return new Promise((resolve) => pausedWaiters.push(resolve))
  }

  function releasePaused() {
    const waiters = pausedWaiters
    pausedWaiters = []
    for (const w of waiters) w()
  }

  function pauseQueue() {
    isQueueProcessing.value = false
  }
  function processQueue() {
    isQueueProcessing.value = true
    releasePaused()
  }
  function toggleProcessQueue() {
    if (isQueueProcessing.value) pauseQueue()
    else processQueue()
  }

  async function runWithConcurrency<T>(items: readonly T[], limit: unknown, fn: (item: T) => Promise<unknown>): Promise<void> {
    let next = 0
    const count = Math.min(clampConcurrency(limit), items.length)
    const worker = async () => {
      while (next < items.length && !isCancellingAll.value) {
        const item = items[next++]!
        try {
          await fn(item)
        } catch (err) {
          console.error('Error in concurrent transfer:', err)
        }
      }
    }
    await Promise.all(Array.from({ length: count }, worker))
  }

  function markCancelled(row: TransferQueueItem, at: number) {
    row.is_complete = true
    row.completed_at = at
    row.error = CANCELLED_TEXT
    row.speed_bytes_per_sec = 0
    row.status = 'failed'
  }

  /**
   * Cancels a batch of transfers in one pass: each list is replaced at most once, and the back end
   * hears of the ids in one call (one id: `sftp_cancel_transfer`; several: `sftp_cancel_transfers`).
   * `onlyStarted` sends only the ids whose command may be running; the others never reach it.
   */
  function cancelTransfers(ids: Iterable<string>, opts: { onlyStarted?: boolean } = {}) {
    applyFinished()
    const at = now()
    lastCancelAt.value = at
    const gone = new Set<string>()
    const toBackEnd: string[] = []
    const rows: TransferQueueItem[] = []
    for (const id of ids) {
      if (gone.has(id)) continue
      gone.add(id)
      if (!opts.onlyStarted || activeRunningIds.has(id)) toBackEnd.push(id)
      cancelledTransferIds.add(id)
      activeRunningIds.delete(id)
      const row = transferMap.get(id)
      if (row) {
        markCancelled(row, at)
        rows.push(row)
      }
    }
    if (gone.size === 0) return
    if (pendingNew.length > 0) pendingNew = pendingNew.filter((r) => !gone.has(r.transfer_id))
    if (rows.length > 0) {
      const moved = new Set(rows)
      if (activeTransfers.value.some((r) => moved.has(r))) activeTransfers.value = activeTransfers.value.filter((r) => !moved.has(r))
      // Newest first; a row already in a list keeps its place there.
      const toFront = (list: typeof failedTransfers) => {
        const present = new Set(list.value)
        const front = rows.filter((r) => !present.has(r)).reverse()
        placeFinished(front)
        if (front.length > 0) list.value = [...front, ...list.value]
      }
      toFront(failedTransfers)
      toFront(cancelledTransfers)
      scheduleProgressFlush()
    }
    if (toBackEnd.length === 1) {
      invoke('sftp_cancel_transfer', { transferId: toBackEnd[0] }).catch((err) => console.error('Failed to invoke sftp_cancel_transfer:', err))
    } else if (toBackEnd.length > 1) {
      invoke('sftp_cancel_transfers', { transferIds: toBackEnd }).catch((err) => console.error('Failed to invoke sftp_cancel_transfers:', err))
    }
  }

  const cancelTransfer = (id: string) => cancelTransfers([id])

  async function cancelAllTransfers() {
    applyFinished()
    isCancellingAll.value = true
    lastCancelAt.value = now()
    cancelFlushTimer()
    const aside = pendingNew
    pendingNew = []
    for (const notify of [...activeWorkersNotifiers]) {
      try {
        notify()
      } catch {
        /* a worker that is gone */
      }
    }
    releasePaused()
    try {
      await invoke('sftp_cancel_all_transfers')
    } catch (err) {
      console.error('Failed to invoke sftp_cancel_all_transfers:', err)
    }
    cancelFlushTimer()
    aside.push(...pendingNew)
    pendingNew = []
    activeRunningIds.clear()
    opts.clearFolderProgress?.()
    const at = now()
    const seen = new Set<string>()
    const cancelled: TransferQueueItem[] = []
    for (const row of [...activeTransfers.value, ...aside]) {
      if (seen.has(row.transfer_id)) continue
      seen.add(row.transfer_id)
      cancelledTransferIds.add(row.transfer_id)
      markCancelled(row, at)
      cancelled.push(row)
    }
    activeTransfers.value = []
    placeFinished(cancelled)
    const isNew = (r: TransferQueueItem) => !seen.has(r.transfer_id)
    failedTransfers.value = [...cancelled, ...failedTransfers.value.filter(isNew)]
    cancelledTransfers.value = [...cancelled, ...cancelledTransfers.value.filter(isNew)]
    scheduleProgressFlush()
    if (cancelTimer !== null) clearTimeout(cancelTimer)
    cancelTimer = setTimeout(() => {
      cancelTimer = null
      isCancellingAll.value = false
      invoke('sftp_reset_cancel_transfers').catch(() => undefined)
    }, cancelSettleMs)
  }

  async function stopAndRemoveAllQueued() {
    isQueueProcessing.value = false
    cancelFlushTimer()
    pendingNew = []
    await cancelAllTransfers()
    pendingNew = []
    failedTransfers.value = failedTransfers.value.filter((r) => r.error !== CANCELLED_TEXT)
    activeTransfers.value = []
    activeRunningIds.clear()
    transferMap.clear()
    for (const r of [...completedTransfers.value, ...failedTransfers.value]) transferMap.set(r.transfer_id, r)
  }

  function removeTransfers(ids: readonly string[]) {
    applyFinished()
    const gone = new Set(ids)
    cancelTransfers(ids.filter((id) => transferMap.get(id)?.is_complete === false))
    for (const id of ids) {
      transferMap.delete(id)
      activeRunningIds.delete(id)
    }
    const keep = (list: TransferQueueItem[]) => list.filter((r) => !gone.has(r.transfer_id))
    activeTransfers.value = keep(activeTransfers.value)
    failedTransfers.value = keep(failedTransfers.value)
    completedTransfers.value = keep(completedTransfers.value)
  }

  const removeTransfer = (id: string) => removeTransfers([id])

  /** Puts rows that were born finished (skipped, ignored, refused) at the front of the failed list. */
  function addFailedRows(rows: readonly TransferQueueItem[]) {
    applyFinished()
    if (rows.length === 0) return
    for (const r of rows) {
      transferMap.set(r.transfer_id, r)
      announce(r)
    }
    const fresh = new Set(rows)
    placeFinished(rows)
    failedTransfers.value = [...rows, ...failedTransfers.value.filter((r) => !fresh.has(r))]
  }

  /** A row started singly: front of the active list. */
  function addActiveRow(row: TransferQueueItem) {
    applyFinished()
    transferMap.set(row.transfer_id, row)
    announce(row)
    activeTransfers.value = [row, ...activeTransfers.value.filter((r) => r !== row)]
  }

  /** Rows back from the finished lists (a requeue): out of those lists, onto the end of the active list. */
  function reactivateRows(rows: readonly TransferQueueItem[]) {
    applyFinished()
    const set = new Set(rows)
    completedTransfers.value = completedTransfers.value.filter((r) => !set.has(r))
    failedTransfers.value = failedTransfers.value.filter((r) => !set.has(r))
    cancelledTransfers.value = cancelledTransfers.value.filter((r) => !set.has(r))
    for (const r of rows) {
      transferMap.set(r.transfer_id, r)
      cancelledTransferIds.delete(r.transfer_id)
      announce(r)
    }
    activeTransfers.value = [...activeTransfers.value.filter((r) => !set.has(r)), ...rows]
  }

  function setPriority(ids: readonly string[], priority: TransferPriority) {
    for (const id of ids) {
      const row = transferMap.get(id)
      if (row) row.priority = priority
    }
    triggerRef(failedTransfers)
    triggerRef(completedTransfers)
    scheduleProgressFlush()
  }

  function clearCompletedTransfers() {
    applyFinished()
    for (const r of completedTransfers.value) transferMap.delete(r.transfer_id)
    completedTransfers.value = []
  }
  function clearFailedTransfers() {
    applyFinished()
    for (const r of failedTransfers.value) transferMap.delete(r.transfer_id)
    failedTransfers.value = []
  }
  function clearAllTransfers() {
    clearCompletedTransfers()
    clearFailedTransfers()
  }

  return {
    activeTransfers, completedTransfers, failedTransfers, cancelledTransfers, transfers,
    transferMap, activeRunningIds, cancelledTransferIds, lastCancelAt, isCancellingAll, isQueueProcessing,
    maxSimultaneousTransfers, autoRemoveSuccessful, activeWorkersNotifiers, rowWatchers,
    totalTransferSpeed, totalActiveBytes, totalTransferredBytes, overallProgressPercent,
    scheduleNewTransfersFlush, flushNewTransfersNow, scheduleProgressFlush, completeTransferItem, failTransferItem,
    waitIfQueuePaused, pauseQueue, processQueue, toggleProcessQueue, runWithConcurrency, cancelTransfer, cancelTransfers,
    cancelAllTransfers, stopAndRemoveAllQueued, removeTransfers, removeTransfer, setPriority,
    addFailedRows, addActiveRow, reactivateRows,
    clearCompletedTransfers, clearFailedTransfers, clearAllTransfers,
  }
}

export type TransferQueueApi = ReturnType<typeof useTransferQueue>
