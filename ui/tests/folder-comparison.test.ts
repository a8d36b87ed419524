import { describe, expect, it } from 'vitest'
import { compareBadge, compareFolders, compareRowStyle, entriesToSend, type CompareCriteria, type CompareEntry } from '~/lib/folder-comparison'

const f = (name: string, size: number, modified: number, is_dir = false): CompareEntry => ({ name, size, modified, is_dir })
const T = 1_700_000_000

describe('folder comparison', () => {
  const table: Array<{ name: string; local: CompareEntry | null; remote: CompareEntry | null; criteria?: CompareCriteria; local_status?: string; remote_status?: string }> = [
    { name: 'local only', local: f('a', 1, T), remote: null, local_status: 'local_only' },
    { name: 'remote only', local: null, remote: f('a', 1, T), remote_status: 'remote_only' },
    { name: 'same size and time', local: f('a', 5, T), remote: f('a', 5, T), local_status: 'identical', remote_status: 'identical' },
    { name: 'local 2 s newer is the same', local: f('a', 5, T + 2), remote: f('a', 5, T), local_status: 'identical' },
    { name: 'local 3 s newer', local: f('a', 5, T + 3), remote: f('a', 5, T), local_status: 'local_newer', remote_status: 'local_newer' },
    { name: 'remote 3 s newer', local: f('a', 5, T), remote: f('a', 5, T + 3), local_status: 'remote_newer', remote_status: 'remote_newer' },
    { name: 'size differs', local: f('a', 5, T), remote: f('a', 6, T), local_status: 'size_different', remote_status: 'size_different' },
    { name: 'size only ignores the time', local: f('a', 5, T + 100), remote: f('a', 5, T), criteria: 'size_only', local_status: 'identical' },
    { name: 'a zero remote time (FTP) is unknown: same size is the same', local: f('a', 5, T), remote: f('a', 5, 0), local_status: 'identical', remote_status: 'identical' },
    { name: 'a zero local time is unknown too', local: f('a', 5, 0), remote: f('a', 5, T), local_status: 'identical' },
    { name: 'zero times still compare sizes', local: f('a', 5, T), remote: f('a', 7, 0), local_status: 'size_different' },
    { name: 'folder against file', local: f('docs', 0, T, true), remote: f('docs', 0, T), local_status: 'size_different', remote_status: 'size_different' },
    { name: 'two folders whatever their contents', local: f('docs', 0, T, true), remote: f('docs', 4096, T + 99, true), local_status: 'identical' },
  ]
  it.each(table)('$name', ({ local, remote, criteria, local_status, remote_status }) => {
    const r = compareFolders(local ? [local] : [], remote ? [remote] : [], criteria ?? 'size_and_time')
    const name = (local ?? remote)!.name
    if (local_status) expect(r.localMap.get(name)?.status).toBe(local_status)
    if (remote_status) expect(r.remoteMap.get(name)?.status).toBe(remote_status)
  })

  it('counts, letter case, dot entries and what each sync sends', () => {
    const local = [f('.', 0, 0, true), f('Readme', 1, T), f('same', 2, T), f('new', 3, T + 10), f('docs', 0, T, true), f('.env', 1, T)]
    const remote = [f('..', 0, 0, true), f('README', 1, T), f('same', 2, T), f('new', 3, T), f('docs', 9, T), f('old', 4, T)]
    const r = compareFolders(local, remote, 'size_and_time')
    expect(r.stats).toEqual({ identical: 1, localOnly: 2, remoteOnly: 2, sizeDifferent: 1, localNewer: 1, remoteNewer: 0, totalDiffs: 6 })
    expect(r.localMap.has('.')).toBe(false)
    expect(entriesToSend(local, r.localMap, true).map((e) => e.name)).toEqual(['Readme', 'new', 'docs', '.env'])
    expect(entriesToSend(remote, r.remoteMap, false).map((e) => e.name)).toEqual(['README', 'docs', 'old'])
    expect(r.remoteMap.get('new')).toEqual({ status: 'local_newer', counterpartSize: 3, counterpartModified: T + 10 })
  })

  it('row styles and badges', () => {
    expect(compareRowStyle({ status: 'local_only' }, 'local', 1)).toEqual({ background: 'rgba(16, 185, 129, 0.08)', borderLeft: '3px solid #10b981' })
    expect(compareRowStyle({ status: 'local_newer' }, 'remote', 1)?.borderLeft).toBe('3px solid #64748b')
    expect(compareRowStyle({ status: 'identical' }, 'local', 1)).toEqual({ opacity: '0.6' })
    expect(compareRowStyle({ status: 'identical' }, 'local', 0)).toBeNull()
    expect(compareBadge({ status: 'remote_newer' }, 1, 'remote')).toEqual({ text: ' ▲ Newer ', title: 'Remote file is newer than local' })
    expect(compareBadge({ status: 'size_different', counterpartSize: 2048 }, 1024, 'local')?.title).toMatch(/^File size differs: Local is 1(\.0)? KB, Remote is 2(\.0)? KB$/)
    expect(compareBadge({ status: 'remote_only' }, 1, 'local')).toBeNull()
  })
})
