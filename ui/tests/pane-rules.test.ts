import { beforeEach, describe, expect, it } from 'vitest'
import { buildCrumbs, hasSeparatorBefore, placeIcon } from '~/lib/breadcrumbs'
import { computeRowWindow, computeScrollTarget, estimateRowHeight } from '~/composables/useVirtualRows'
import {
  clickSelection, contextMenuPosition, findTypeAheadMatch, gitStatusWord, isInsideListedSubfolder, loadSort,
  localParentPath, nextSort, pickQuickLookFile, readStoredShare, recordHistory, remoteParentPath, shownRows,
  sortEntries, splitShare, stepQuickLook,
} from '~/lib/pane-rules'

const f = (name: string, o: Record<string, unknown> = {}) => ({ name, path: `/d/${name}`, is_dir: false, size: 0, ...o })
const d = (name: string) => f(name, { is_dir: true })
const names = (l: { name: string }[]) => l.map((x) => x.name)

beforeEach(() => localStorage.clear())

describe('shown rows and sorting', () => {
  it('folders first in either order; numeric, case-blind names; ties by name ascending', () => {
    const list = [f('b', { size: 5 }), f('A', { size: 5 }), d('zdir'), f('file10', { size: 1 }), f('file2', { size: 9 }), d('Adir')]
    expect(names(sortEntries(list, 'name', 'asc'))).toEqual(['Adir', 'zdir', 'A', 'b', 'file2', 'file10'])
    expect(names(sortEntries(list, 'size', 'desc'))).toEqual(['Adir', 'zdir', 'file2', 'A', 'b', 'file10'])
    expect(names(sortEntries(list, 'name', 'desc'))).toEqual(['zdir', 'Adir', 'file10', 'file2', 'b', 'A'])
    const owned = [f('x', { owner: 'zed' }), f('y'), f('w', { owner: 'amy', group: 'g' })]
    expect(names(sortEntries(owned, 'owner', 'asc'))).toEqual(['y', 'w', 'x'])
    expect(names(sortEntries([f('b.txt'), f('a.zip')], 'type', 'asc'))).toEqual(['b.txt', 'a.zip'])
    expect(names(sortEntries([f('Éclair'), f('eb'), f('Beta'), f('alpha'), f('x007'), f('x7b'), f('x10')], 'name', 'asc')))
      .toEqual(['alpha', 'Beta', 'eb', 'Éclair', 'x007', 'x7b', 'x10'])
  })

  it('a list already in order and one out of order by a single pair give the sorted order as a new array', () => {
    const cases: Array<[string[], string, 'asc' | 'desc', string[]]> = [
      [['a', 'B', 'c', 'file2', 'file10'], 'name', 'asc', ['a', 'B', 'c', 'file2', 'file10']],
      [['a', 'B', 'c', 'file10', 'file2'], 'name', 'asc', ['a', 'B', 'c', 'file2', 'file10']],
      [['b', 'a', 'c', 'd', 'e'], 'name', 'asc', ['a', 'b', 'c', 'd', 'e']],
      [['e', 'd', 'c', 'b', 'a'], 'name', 'desc', ['e', 'd', 'c', 'b', 'a']],
      [['a', 'b', 'c', 'd', 'e'], 'name', 'desc', ['e', 'd', 'c', 'b', 'a']],
      // Equal keys keep their places whichever way the list came.
      [['x', 'X', 'y'], 'name', 'asc', ['x', 'X', 'y']],
      [['X', 'x', 'y'], 'name', 'asc', ['X', 'x', 'y']],
    ]
    for (const [given, column, order, want] of cases) {
      const list = given.map((n) => f(n))
      const got = sortEntries(list, column, order)
      expect(names(got), `${given} by ${column} ${order}`).toEqual(want)
      expect(got).not.toBe(list)
      expect(names(list)).toEqual(given)
    }
    // A folder after a file is out of order even when the names are in order.
    expect(names(sortEntries([f('a'), d('b')], 'name', 'asc'))).toEqual(['b', 'a'])
    // Sizes in order with ties by name out of order.
    expect(names(sortEntries([f('b', { size: 1 }), f('a', { size: 1 }), f('c', { size: 2 })], 'size', 'asc'))).toEqual(['a', 'b', 'c'])
    const shown = [f('a'), f('b')]
    expect(shownRows({ entries: shown, showHidden: true, filter: '', sortBy: 'name', sortOrder: 'asc' })).not.toBe(shown)
  })

  it('hides dotfiles unless shown, filters by trimmed lower-case text, keeps what the comparison keeps', () => {
    const list = [f('.env'), f('readme.md'), f('README2'), d('.git'), f('x')]
    const base = { entries: list, showHidden: false, filter: '', sortBy: 'name', sortOrder: 'asc' as const }
    expect(names(shownRows(base))).toEqual(['readme.md', 'README2', 'x'])
    expect(names(shownRows({ ...base, showHidden: true }))).toEqual(['.git', '.env', 'readme.md', 'README2', 'x'])
    expect(names(shownRows({ ...base, filter: ' READ ' }))).toEqual(['readme.md', 'README2'])
    expect(names(shownRows({ ...base, keep: (e) => e.name !== 'x' }))).toEqual(['readme.md', 'README2'])
  })

  it('stored sort state is accepted only when both parts are valid; choosing flips or starts ascending', () => {
    expect(loadSort('local')).toEqual({ sortBy: 'name', sortOrder: 'asc' })
    localStorage.setItem('tarnvale_local_sort_by', 'date')
    localStorage.setItem('tarnvale_local_sort_order', 'desc')
    expect(loadSort('local')).toEqual({ sortBy: 'name', sortOrder: 'asc' })
    localStorage.setItem('tarnvale_local_sort_by', 'size')
    expect(loadSort('local')).toEqual({ sortBy: 'size', sortOrder: 'desc' })
    expect(nextSort({ sortBy: 'size', sortOrder: 'desc' }, 'size')).toEqual({ sortBy: 'size', sortOrder: 'asc' })
    expect(nextSort({ sortBy: 'size', sortOrder: 'desc' }, 'name')).toEqual({ sortBy: 'name', sortOrder: 'asc' })
  })
})

describe('git letters', () => {
  const status = { is_repo: true, root: '/r/', files: { 'src/a.c': 'modified', '/r/b.txt': 'untracked', 'lib/x/y.c': 'staged', 'c.md': 'deleted' } }
  it.each([
    [{ name: 'src', path: '/r/src', is_dir: true }, 'has-changes'],
    [{ name: 'x', path: '/r/lib/x', is_dir: true }, 'has-changes'],
    [{ name: 'a.c', path: '/r/src/a.c', is_dir: false }, 'modified'],
    [{ name: 'b.txt', path: '/r/b.txt', is_dir: false }, 'untracked'],
    [{ name: 'c.md', path: '/elsewhere/c.md', is_dir: false }, 'deleted'],
    [{ name: 'src', path: '/r/src', is_dir: false }, null],
    [{ name: 'other', path: '/r/other', is_dir: true }, null],
  ])('%o → %s', (entry, want) => expect(gitStatusWord(status, entry)).toBe(want))
  it('no status, not a repository or no files: no word', () => {
    expect([gitStatusWord(null, f('a')), gitStatusWord({ is_repo: false, files: { a: 'modified' } }, f('a')), gitStatusWord({ is_repo: true }, f('a'))]).toEqual([null, null, null])
  })
})

describe('parents, selection, history, type-ahead', () => {
  it.each([
    ['C:/Users', 'C:/'], ['C:/', null], ['C:', null], ['/home', '/'], ['/', null], ['', null], ['/a/b/', '/a'],
    ['//wsl.localhost/Ubuntu', null], ['//wsl.localhost/Ubuntu/home', '//wsl.localhost/Ubuntu'], ['C:\\Users\\me', 'C:/Users'], ['rel', null],
  ])('local parent of %s is %s', (p, want) => expect(localParentPath(p)).toBe(want))
  it.each([['/var/www/', '/var'], ['/var', '/'], ['.', '/'], ['/', null], ['', null], ['a/b', 'a']])(
    'remote parent of %s is %s', (p, want) => expect(remoteParentPath(p)).toBe(want),
  )

  it('clicks: Shift ranges from the last clicked row, Ctrl+Shift adds, Ctrl toggles', () => {
    const rows = Array.from({ length: 12 }, (_, i) => ({ path: `p${i}` }))
    const sel = (s: { selected: Set<string> }) => [...s.selected].map((p) => Number(p.slice(1))).sort((a, b) => a - b)
    let s = clickSelection({ selected: new Set(), lastClicked: null }, rows, 3, { shift: false, ctrl: false })
    s = clickSelection(s, rows, 7, { shift: true, ctrl: false })
    expect([sel(s), s.lastClicked]).toEqual([[3, 4, 5, 6, 7], 3])
    s = clickSelection(s, rows, 5, { shift: true, ctrl: false })
    expect(sel(s)).toEqual([3, 4, 5])
    s = clickSelection({ selected: new Set(['p0', ...s.selected]), lastClicked: 3 }, rows, 9, { shift: true, ctrl: true })
    expect(sel(s)).toEqual([0, 3, 4, 5, 6, 7, 8, 9])
    s = clickSelection(s, rows, 4, { shift: false, ctrl: true })
    expect([sel(s).includes(4), s.lastClicked]).toEqual([false, 4])
    // Shift without a last clicked row selects the row alone.
    expect(sel(clickSelection({ selected: new Set(), lastClicked: null }, rows, 2, { shift: true, ctrl: false }))).toEqual([2])
  })

  it('history: back then a new folder drops the forward entries; the same folder is not recorded twice', () => {
    let h = { entries: [] as string[], index: -1 }
    for (const p of ['/a', '/b', '/c', '/c']) h = recordHistory(h, p)
    expect(h).toEqual({ entries: ['/a', '/b', '/c'], index: 2 })
    h = { ...h, index: 1 }
    expect(recordHistory(h, '/b')).toBe(h)
    expect(recordHistory(h, '/d')).toEqual({ entries: ['/a', '/b', '/d'], index: 2 })
  })

  it('type-ahead search: advancing wraps, a second pass ignores leading dots unless typed', () => {
    const rows = [{ name: 'alpha' }, { name: '.env' }, { name: 'sa' }, { name: 'sb' }, { name: 'Sc' }, { name: 'readme' }]
    expect(findTypeAheadMatch(rows, 's', 2, true)).toBe(3)
    expect(findTypeAheadMatch(rows, 's', 4, true)).toBe(2)
    expect(findTypeAheadMatch(rows, 'rea', null, false)).toBe(5)
    expect(findTypeAheadMatch(rows, 'env', 0, false)).toBe(1)
    expect(findTypeAheadMatch(rows, '.e', 0, false)).toBe(1)
    expect(findTypeAheadMatch([{ name: 'env' }, { name: '.env' }], '.e', 0, false)).toBe(1)
    expect([findTypeAheadMatch([], 'a', 0, true), findTypeAheadMatch(rows, '', 0, true), findTypeAheadMatch(rows, 'zz', 0, true)]).toEqual([null, null, null])
  })

  it('quick look picks a selected file, else the last clicked file, else the first; steps skip folders and wrap', () => {
    const rows = [d('a'), f('b'), d('c'), f('e')]
    expect(pickQuickLookFile(rows, new Set(['/d/e']), null)?.name).toBe('e')
    expect(pickQuickLookFile(rows, new Set(['/d/a']), 3)?.name).toBe('e')
    expect(pickQuickLookFile(rows, new Set(['/d/a']), 0)?.name).toBe('b')
    expect(pickQuickLookFile([d('a')], new Set(['/d/a']), 0)).toBeNull()
    expect([stepQuickLook(rows, 3, true), stepQuickLook(rows, 1, false), stepQuickLook(rows, -1, true), stepQuickLook([f('x'), d('y')], 0, true)]).toEqual([1, 3, 1, null])
  })
})

describe('background refresh rule, context menu, split', () => {
  const listed = [{ name: 'src' }, { name: 'b.c' }]
  it.each([
    ['/home/u/proj', '/home/u/proj/src/a.c', true], ['/home/u/proj/', '/home/u/proj/src/x/y', true],
    ['/home/u/proj', '/home/u/proj/new/a.c', false], ['/home/u/proj', '/home/u/proj/b.c', false],
    ['/home/u/proj', null, false], ['/', '/src/a', true], ['C:\\w', 'C:\\w\\src\\a', true],
  ])('folder %s, change %s → inside a listed sub-folder %s', (folder, changed, want) =>
    expect(isInsideListedSubfolder(folder, changed, listed)).toBe(want))

  it('context menu stays inside the window; divider share is rounded and clamped; stored shares are checked', () => {
    expect(contextMenuPosition(1279, 799, 1280, 800)).toEqual({ x: 1005, y: 380 })
    expect(contextMenuPosition(0, 0, 1280, 800)).toEqual({ x: 10, y: 45 })
    expect([splitShare(374.6, 1000), splitShare(-50, 1000), splitShare(2000, 1000), splitShare(10, 0)]).toEqual([37.5, 20, 80, null])
    expect([readStoredShare('15'), readStoredShare('abc'), readStoredShare('80'), readStoredShare(null), readStoredShare('37.5')]).toEqual([50, 50, 80, 50, 37.5])
  })
})

describe('virtual rows', () => {
  it.each([[12, 'normal', 25], [13, 'compact', 23], [16, 'relaxed', 35], [-1, 'normal', 25], [Number.NaN, 'x', 25], [8, 'compact', 20]])(
    'estimateRowHeight(%s, %s) = %s', (size, density, want) => expect(estimateRowHeight(size, density)).toBe(want),
  )
  it('window: 150 rows whole; 151 and 10,000 rows windowed with spacers; a position past the end stays in range', () => {
    expect(computeRowWindow(150, 0, 600, 25)).toEqual({ isVirtualized: false, startIndex: 0, endIndex: 150, topSpacerHeight: 0, bottomSpacerHeight: 0 })
    expect(computeRowWindow(151, 0, 600, 25)).toEqual({ isVirtualized: true, startIndex: 0, endIndex: 84, topSpacerHeight: 0, bottomSpacerHeight: 1675 })
    expect(computeRowWindow(10000, 50000, 300, 25)).toEqual({ isVirtualized: true, startIndex: 1970, endIndex: 2047, topSpacerHeight: 49250, bottomSpacerHeight: 198825 })
    expect(computeRowWindow(1000, 1e9, 600, 25).startIndex).toBe(999)
    expect(computeRowWindow(1000, 0, 600, 0).isVirtualized).toBe(false)
  })
  it('scroll target: up to the parent row, down by the shortest move, nothing when visible', () => {
    expect(computeScrollTarget(500, 10000, 0, 600, 25, 28)).toBe(11953)
    expect(computeScrollTarget(5, 10000, 0, 600, 25, 28)).toBeNull()
    expect(computeScrollTarget(10, 10000, 5000, 600, 25, 28)).toBe(250)
    expect([computeScrollTarget(-1, 10, 40, 600, 25), computeScrollTarget(-1, 10, 0, 600, 25), computeScrollTarget(3, 0, 0, 600, 25)]).toEqual([0, null, null])
  })
})

describe('path bar crumbs', () => {
  const c = (p: string, pane: 'local' | 'remote') => buildCrumbs(p, pane).map((x) => [x.label, x.path, x.isLast, x.icon ?? ''])
  it.each([
    ['/var//www/', 'remote', [['/', '/', false, ''], ['var', '/var', false, ''], ['www', '/var/www', true, '']]],
    ['C:\\Users\\me', 'local', [['C:', 'C:/', false, ''], ['Users', 'C:/Users', false, ''], ['me', 'C:/Users/me', true, '']]],
    ['c:', 'local', [['C:/', 'C:/', true, '']]],
    ['//wsl.localhost/Ubuntu/home', 'local', [['Ubuntu', '//wsl.localhost/Ubuntu', false, 'catppuccin:ubuntu'], ['home', '//wsl.localhost/Ubuntu/home', true, '']]],
    ['//wsl.localhost', 'local', [['WSL', '//wsl.localhost', true, 'catppuccin:wsl']]],
    ['//server/share/dir', 'local', [['//server/share', '//server/share', false, 'catppuccin:server'], ['dir', '//server/share/dir', true, '']]],
    ['.', 'remote', [['.', '.', true, '']]],
    ['', 'remote', [['/', '/', true, '']]],
    ['a/b', 'remote', [['a', 'a', false, ''], ['b', 'a/b', true, '']]],
  ])('%s (%s)', (p, pane, want) => expect(c(p, pane as 'local' | 'remote')).toEqual(want))
  it('separators and the place icon', () => {
    const crumbs = buildCrumbs('/var/www', 'remote')
    expect(crumbs.map((_, i) => hasSeparatorBefore(crumbs, i))).toEqual([false, false, true])
    const drive = buildCrumbs('C:/a', 'local')
    expect(drive.map((_, i) => hasSeparatorBefore(drive, i))).toEqual([false, true])
    expect(placeIcon('/x', 'remote')).toEqual({ icon: 'catppuccin:server', title: 'Remote Server' })
    expect(placeIcon('//wsl$/Debian/x', 'local')).toEqual({ icon: 'catppuccin:debian', title: 'WSL: Debian' })
    expect(placeIcon('\\\\wsl.localhost', 'local')).toEqual({ icon: 'catppuccin:wsl', title: 'Windows Subsystem for Linux' })
    expect(placeIcon('/home', 'local')).toEqual({ icon: 'catppuccin:laptop', title: 'Local File System' })
  })
})
