// One-level comparison of the local folder with the remote one, by entry name, and how rows and
// badges show its result.
import { formatSize } from '~/lib/file-display'

export type CompareStatus = 'local_only' | 'remote_only' | 'identical' | 'size_different' | 'local_newer' | 'remote_newer'
export type CompareCriteria = 'size_and_time' | 'size_only'

export interface CompareEntry {
  name: string
  is_dir: boolean
  size?: number | null
  /** Seconds since the epoch; 0 or missing when the server does not tell (FTP listings). */
  modified?: number | null
}

export interface CompareInfo {
  status: CompareStatus
  counterpartSize?: number
  counterpartModified?: number
}

export interface CompareStats {
  identical: number
  localOnly: number
  remoteOnly: number
  sizeDifferent: number
  localNewer: number
  remoteNewer: number
  totalDiffs: number
}

export interface ComparisonResult {
  localMap: Map<string, CompareInfo>
  remoteMap: Map<string, CompareInfo>
  stats: CompareStats
}

const TIME_SLACK_S = 2
const known = (t: number | null | undefined): t is number => typeof t === 'number' && Number.isFinite(t) && t > 0

/** The status of a local entry against its remote namesake. */
export function classify(l: CompareEntry, r: CompareEntry, criteria: CompareCriteria): CompareStatus {
  if (l.is_dir && r.is_dir) return 'identical'
  if (l.is_dir !== r.is_dir) return 'size_different'
  if ((l.size ?? 0) !== (r.size ?? 0)) return 'size_different'
  // A time that is not known on either side cannot make one newer: the sizes decide alone.
  if (criteria === 'size_only' || !known(l.modified) || !known(r.modified)) return 'identical'
  const d = l.modified - r.modified
  return d > TIME_SLACK_S ? 'local_newer' : d < -TIME_SLACK_S ? 'remote_newer' : 'identical'
}

export function compareFolders(local: readonly CompareEntry[], remote: readonly CompareEntry[], criteria: CompareCriteria): ComparisonResult {
  const byName = (list: readonly CompareEntry[]) => {
    const m = new Map<string, CompareEntry>()
    for (const e of list) if (e.name !== '.' && e.name !== '..') m.set(e.name, e)
    return m
  }
  const locals = byName(local)
  const remotes = byName(remote)
  const localMap = new Map<string, CompareInfo>()
  const remoteMap = new Map<string, CompareInfo>()
  const stats: CompareStats = { identical: 0, localOnly: 0, remoteOnly: 0, sizeDifferent: 0, localNewer: 0, remoteNewer: 0, totalDiffs: 0 }
  const counter: Record<CompareStatus, keyof CompareStats> = {
    identical: 'identical', local_only: 'localOnly', remote_only: 'remoteOnly', size_different: 'sizeDifferent',
    local_newer: 'localNewer', remote_newer: 'remoteNewer',
  }
  for (const [name, l] of locals) {
    const r = remotes.get(name)
    if (!r) {
      localMap.set(name, { status: 'local_only' })
      stats.localOnly++
      continue
    }
    const status = classify(l, r, criteria)
    localMap.set(name, { status, counterpartSize: r.size ?? 0, counterpartModified: r.modified ?? 0 })
    stats[counter[status]]++
  }
  for (const [name, r] of remotes) {
    const l = locals.get(name)
    if (!l) {
      remoteMap.set(name, { status: 'remote_only' })
      stats.remoteOnly++
      continue
    }
    remoteMap.set(name, { status: localMap.get(name)?.status ?? 'identical', counterpartSize: l.size ?? 0, counterpartModified: l.modified ?? 0 })
  }
  stats.totalDiffs = stats.localOnly + stats.remoteOnly + stats.sizeDifferent + stats.localNewer + stats.remoteNewer
  return { localMap, remoteMap, stats }
}

/** The entries that sync in one direction sends: one side only, newer on that side, or of another size. */
export function entriesToSend<T extends CompareEntry>(entries: readonly T[], map: Map<string, CompareInfo>, toRemote: boolean): T[] {
  const send: CompareStatus[] = toRemote ? ['local_only', 'local_newer', 'size_different'] : ['remote_only', 'remote_newer', 'size_different']
  return entries.filter((e) => {
    const s = map.get(e.name)?.status
    return !!s && send.includes(s)
  })
}

const GREEN = { background: 'rgba(16, 185, 129, 0.08)', borderLeft: '3px solid #10b981' }
const BLUE = { background: 'rgba(59, 130, 246, 0.08)', borderLeft: '3px solid #3b82f6' }
const AMBER = { background: 'rgba(245, 158, 11, 0.08)', borderLeft: '3px solid #f59e0b' }
const SLATE = { background: 'rgba(100, 116, 139, 0.05)', borderLeft: '3px solid #64748b' }
const RED = { background: 'rgba(239, 68, 68, 0.08)', borderLeft: '3px solid #ef4444' }

export function compareRowStyle(info: CompareInfo | undefined, pane: 'local' | 'remote', totalDiffs: number): Record<string, string> | null {
  if (!info) return null
  const local = pane === 'local'
  switch (info.status) {
    case 'local_only': return local ? GREEN : null
    case 'remote_only': return local ? null : BLUE
    case 'local_newer': return local ? AMBER : SLATE
    case 'remote_newer': return local ? SLATE : AMBER
    case 'size_different': return RED
    case 'identical': return totalDiffs > 0 ? { opacity: '0.6' } : null
  }
}

export function compareBadge(info: CompareInfo | undefined, fileSize: number | null | undefined, pane: 'local' | 'remote'): { text: string; title: string } | null {
  if (!info) return null
  const local = pane === 'local'
  switch (info.status) {
    case 'local_only': return local ? { text: ' + Local Only ', title: 'Only exists on local' } : null
    case 'remote_only': return local ? null : { text: ' + Remote Only ', title: 'Only exists on remote' }
    case 'local_newer': return { text: local ? ' ▲ Newer ' : ' ▼ Older ', title: 'Local file is newer than remote' }
    case 'remote_newer': return { text: local ? ' ▼ Older ' : ' ▲ Newer ', title: 'Remote file is newer than local' }
    case 'size_different': {
      const mine = formatSize(fileSize ?? 0)
      const other = formatSize(info.counterpartSize ?? 0)
      return {
        text: ' ≠ Size Diff ',
        title: local ? `File size differs: Local is ${mine}, Remote is ${other}` : `File size differs: Remote is ${mine}, Local is ${other}`,
      }
    }
    case 'identical': return null
  }
}
