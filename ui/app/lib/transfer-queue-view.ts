// Pure helpers of the transfer queue panel: texts, times, windowed rows, stored layout, export.
import type { TransferQueueItem } from '~/composables/useTransferQueue'
import { formatSize } from '~/lib/file-display'

export { formatSize }

export type QueueTab = 'active' | 'failed' | 'completed'
export type CompletionAction = 'nothing' | 'play_sound' | 'disconnect' | 'close'

export const DEFAULT_DRAWER_HEIGHT = 180
export const MIN_DRAWER_HEIGHT = 80
export const GROUP_ROW_HEIGHT = 25
export const ROW_HEIGHT = 25
export const PROGRESS_ROW_HEIGHT = 48
export const OVERSCAN_ROWS = 8

export const COLUMNS = {
  local: { header: 'Server/Local file', width: 420, min: 180 },
  direction: { header: 'Direction', width: 60, min: 45 },
  remote: { header: 'Remote file', width: 280, min: 120 },
  size: { header: 'Size', width: 95, min: 60 },
  priority: { header: 'Priority', width: 75, min: 50 },
  status: { header: 'Status', width: 120, min: 70 },
  time: { header: 'Time', width: 120, min: 70 },
  reason: { header: 'Reason', width: 180, min: 90 },
} as const
export type ColumnKey = keyof typeof COLUMNS
export const TAB_COLUMNS: Record<QueueTab, ColumnKey[]> = {
  active: ['local', 'direction', 'remote', 'size', 'priority', 'status'],
  failed: ['local', 'direction', 'remote', 'size', 'priority', 'time', 'reason'],
  completed: ['local', 'direction', 'remote', 'size', 'priority', 'time'],
}
export const columnMin = (key: string) => (key in COLUMNS ? COLUMNS[key as ColumnKey].min : 50)
export const defaultWidths = (): Record<string, number> =>
  Object.fromEntries(Object.entries(COLUMNS).map(([k, c]) => [k, c.width]))

export function parseColumnWidths(raw: string | null): Record<string, number> {
  const widths = defaultWidths()
  if (!raw) return widths
  try {
    const parsed = JSON.parse(raw)
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [k, v] of Object.entries(parsed)) if (typeof v === 'number' && Number.isFinite(v) && v > 0) widths[k] = v
    }
  } catch {
    /* unreadable: defaults */
  }
  return widths
}

/** A stored height counts only as a whole number of at least 80. */
export function parseDrawerHeight(raw: string | null): number {
  if (raw === null || !/^\d+$/.test(raw.trim())) return DEFAULT_DRAWER_HEIGHT
  const n = Number(raw)
  return n >= MIN_DRAWER_HEIGHT ? n : DEFAULT_DRAWER_HEIGHT
}

export function clampDrawerHeight(h: number, windowHeight: number): number {
  return Math.min(Math.max(200, windowHeight * 0.75), Math.max(MIN_DRAWER_HEIGHT, Math.round(h)))
}

export function formatSpeed(bps: number): string {
  if (!bps || bps <= 0) return '0.0 B/s'
  if (bps < 1024) return `${Math.round(bps)} B/s`
  if (bps < 1024 ** 2) return `${(bps / 1024).toFixed(1)} KiB/s`
  if (bps < 1024 ** 3) return `${(bps / 1024 ** 2).toFixed(1)} MiB/s`
  return `${(bps / 1024 ** 3).toFixed(2)} GiB/s`
}

export function formatQueueBytes(bytes: number): string {
  if (bytes <= 0) return 'empty'
  if (bytes < 1024) return `${Math.round(bytes)} B`
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KiB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MiB`
  return `${(bytes / 1024 ** 3).toFixed(2)} GiB`
}

export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds))
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`
}

export function isInProgress(r: TransferQueueItem): boolean {
  return !r.is_complete && (r.status === 'transferring' || r.speed_bytes_per_sec > 0 || r.bytes_transferred > 0)
}

export function elapsedText(r: TransferQueueItem, nowMs: number): string {
  return `${r.started_at ? formatClock((nowMs - r.started_at) / 1000) : '00:00:00'} elapsed`
}

export function leftText(r: TransferQueueItem): string {
  if (!r.total_bytes || r.bytes_transferred >= r.total_bytes) return '00:00:00 left'
  if (!r.speed_bytes_per_sec) return '--:--:-- left'
  return `${formatClock(Math.ceil((r.total_bytes - r.bytes_transferred) / r.speed_bytes_per_sec))} left`
}

export function percentDone(r: TransferQueueItem): number {
  if (!r.total_bytes) return r.is_complete ? 100 : 0
  return Math.min(100, Math.max(0, (r.bytes_transferred / r.total_bytes) * 100))
}

// One formatter each: building a locale formatter per cell costs more than the whole row.
let numberFormat: Intl.NumberFormat | null = null
let timeFormat: Intl.DateTimeFormat | null = null

/** A count with the locale's digit grouping. */
export function groupDigits(n: number): string {
  numberFormat ??= new Intl.NumberFormat()
  return numberFormat.format(n)
}

export function rowTime(r: TransferQueueItem): string {
  const t = r.completed_at ?? r.started_at
  if (!t) return '-'
  timeFormat ??= new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit', hour12: true })
  return timeFormat.format(new Date(t))
}

export const isSoftFailure = (r: TransferQueueItem) => !!r.error && (r.error.startsWith('Ignored') || r.error.startsWith('Skipped'))
export const failedTabIsAmber = (rows: readonly TransferQueueItem[]) => rows.length > 0 && rows.every(isSoftFailure)

export type ViewRow = { kind: 'group'; key: string; label: string } | { kind: 'item'; key: string; row: TransferQueueItem }

/** Rows grouped by server label, groups in order of their first rows. */
export function groupRows(rows: readonly TransferQueueItem[], labelOf: (r: TransferQueueItem) => string): ViewRow[] {
  const groups = new Map<string, TransferQueueItem[]>()
  for (const r of rows) {
    const label = labelOf(r)
    let g = groups.get(label)
    if (!g) groups.set(label, (g = []))
    g.push(r)
  }
  const out: ViewRow[] = []
  for (const [label, list] of groups) {
    out.push({ kind: 'group', key: `g:${label}`, label: `${label} (${groupDigits(list.length)} items)` })
    for (const row of list) out.push({ kind: 'item', key: row.transfer_id, row })
  }
  return out
}

export interface QueueGroup {
  label: string
  rows: readonly TransferQueueItem[]
}

/** The rows by server label, groups in order of their first rows; one label keeps the list itself. */
export function groupQueue(rows: readonly TransferQueueItem[], labelOf: (r: TransferQueueItem) => string): QueueGroup[] {
  if (rows.length === 0) return []
  const first = labelOf(rows[0]!)
  let i = 1
  while (i < rows.length && labelOf(rows[i]!) === first) i++
  if (i === rows.length) return [{ label: first, rows }]
  const groups = new Map<string, TransferQueueItem[]>()
  groups.set(first, rows.slice(0, i))
  for (; i < rows.length; i++) {
    const r = rows[i]!
    const label = labelOf(r)
    let g = groups.get(label)
    if (!g) groups.set(label, (g = []))
    g.push(r)
  }
  return [...groups].map(([label, list]) => ({ label, rows: list }))
}

/** The drawn rows of a grouped list: what the list shows at a position, without an object per row. */
export interface QueueLayout {
  /** View rows: a heading per group and its rows. */
  count: number
  /** Height of all view rows. */
  total: number
  /** Top of view row i. */
  offset(i: number): number
  at(i: number): ViewRow
  /** The drawn slice [start, end) and the spacer heights above and below it (as visibleWindow). */
  window(scrollTop: number, viewHeight: number, overscan?: number): { start: number; end: number; top: number; bottom: number }
  slice(start: number, end: number): ViewRow[]
}

/** Number of entries of a sorted array below x. */
function countBelow(sorted: readonly number[], x: number): number {
  let lo = 0
  let hi = sorted.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (sorted[mid]! < x) lo = mid + 1
    else hi = mid
  }
  return lo
}

/**
 * The layout of grouped rows where a heading is GROUP_ROW_HEIGHT, a row for which `tall` answers
 * true PROGRESS_ROW_HEIGHT and any other row ROW_HEIGHT. One pass over the rows and no allocation
 * per row: only the few tall rows are listed.
 */
export function queueLayout(groups: readonly QueueGroup[], tall: ((r: TransferQueueItem) => boolean) | null): QueueLayout {
  const starts: number[] = [] // view index of each group's heading
  const tallAt: number[] = [] // view indices of the tall rows, ascending
  let count = 0
  for (const g of groups) {
    starts.push(count)
    count++
    if (tall) {
      const rows = g.rows
      for (let j = 0; j < rows.length; j++) if (tall(rows[j]!)) tallAt.push(count + j)
    }
    count += g.rows.length
  }
  const offset = (i: number) =>
    i * ROW_HEIGHT + countBelow(starts, i) * (GROUP_ROW_HEIGHT - ROW_HEIGHT) + countBelow(tallAt, i) * (PROGRESS_ROW_HEIGHT - ROW_HEIGHT)
  const total = offset(count)
  const headings = new Map<number, ViewRow>()
  const at = (i: number): ViewRow => {
    const g = countBelow(starts, i + 1) - 1
    const group = groups[g]!
    if (i === starts[g]) {
      let h = headings.get(g)
      if (!h) headings.set(g, (h = { kind: 'group', key: `g:${group.label}`, label: `${group.label} (${groupDigits(group.rows.length)} items)` }))
      return h
    }
    const row = group.rows[i - starts[g]! - 1]!
    return { kind: 'item', key: row.transfer_id, row }
  }
  // Last view row whose top is at or above y (0 when none is).
  const lastAtOrBefore = (y: number) => {
    let lo = 0
    let hi = count - 1
    let ans = 0
    while (lo <= hi) {
      const mid = (lo + hi) >> 1
      if (offset(mid) <= y) {
        ans = mid
        lo = mid + 1
      } else hi = mid - 1
    }
    return ans
  }
  return {
    count,
    total,
    offset,
    at,
    window(scrollTop, viewHeight, overscan = OVERSCAN_ROWS) {
      if (count <= 0) return { start: 0, end: 0, top: 0, bottom: 0 }
      const start = Math.max(0, lastAtOrBefore(scrollTop) - overscan)
      const end = Math.min(count, lastAtOrBefore(scrollTop + viewHeight) + overscan + 1)
      return { start, end, top: offset(start), bottom: total - offset(end) }
    },
    slice(start, end) {
      const out: ViewRow[] = []
      for (let i = Math.max(0, start); i < Math.min(count, end); i++) out.push(at(i))
      return out
    },
  }
}

/** Prefix sums of row heights: offsets[i] is the top of row i, offsets[n] the total. */
export function rowOffsets(heights: readonly number[]): number[] {
  const out = new Array<number>(heights.length + 1)
  out[0] = 0
  for (let i = 0; i < heights.length; i++) out[i + 1] = out[i]! + heights[i]!
  return out
}

function lastAtOrBefore(offsets: readonly number[], count: number, y: number): number {
  let lo = 0
  let hi = count - 1
  let ans = 0
  while (lo <= hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid]! <= y) {
      ans = mid
      lo = mid + 1
    } else hi = mid - 1
  }
  return ans
}

/** The drawn slice [start, end) and the spacer heights above and below it. */
export function visibleWindow(offsets: readonly number[], scrollTop: number, viewHeight: number, overscan = OVERSCAN_ROWS) {
  const count = offsets.length - 1
  if (count <= 0) return { start: 0, end: 0, top: 0, bottom: 0 }
  const first = lastAtOrBefore(offsets, count, scrollTop)
  const last = lastAtOrBefore(offsets, count, scrollTop + viewHeight)
  const start = Math.max(0, first - overscan)
  const end = Math.min(count, last + overscan + 1)
  return { start, end, top: offsets[start]!, bottom: offsets[count]! - offsets[end]! }
}

export function exportQueueText(tab: QueueTab, rows: readonly TransferQueueItem[], at: Date = new Date()): string {
  const lines = [
    `Tarnvale Transfer Queue Export - Tab: ${tab} - Date: ${at.toISOString()}`,
    '-'.repeat(80),
    'Server | Direction | Local File | Remote File | Size | Priority | Status/Error',
  ]
  for (const r of rows) {
    lines.push(
      [
        r.server_url || 'sftp://remote', r.direction, r.local_path || '-', r.remote_path || '-', r.total_bytes || 0,
        r.priority || 'Normal', r.error || (r.is_complete ? 'Complete' : 'Queued'),
      ].join(' | '),
    )
  }
  return lines.join('\n')
}

export function exportFileName(tab: QueueTab, ms: number = Date.now()): string {
  return `tarnvale-${tab}-transfers-${ms}.txt`
}

/** Two sine tones; any failure is only logged. */
export function playChime(win: { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext } = globalThis as never) {
  try {
    const Ctx = win.AudioContext ?? win.webkitAudioContext
    if (!Ctx) return
    const ctx = new Ctx()
    const tone = (freq: number, start: number, gain: number, end: number, last: boolean) => {
      const osc = ctx.createOscillator()
      const g = ctx.createGain()
      osc.type = 'sine'
      osc.frequency.value = freq
      const t0 = ctx.currentTime + start
      g.gain.setValueAtTime(gain, t0)
      g.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + end)
      osc.connect(g)
      g.connect(ctx.destination)
      osc.start(t0)
      osc.stop(ctx.currentTime + end)
      if (last) osc.onended = () => void ctx.close().catch(() => undefined)
    }
    tone(659.25, 0, 0.18, 0.25, false)
    tone(987.77, 0.12, 0.22, 0.45, true)
  } catch (err) {
    console.error('Failed to play completion sound:', err)
  }
}
