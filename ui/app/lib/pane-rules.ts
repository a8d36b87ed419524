// The rules of the browser's pane views as pure functions: shown rows and sorting, git
// letters, parent folders, selection by pointer, folder history and type-ahead search.
import { fileKindLabel, ownerGroupText, type EntryLike } from '~/lib/file-display'
import { local } from '~/lib/storage'

export type SortColumn = 'name' | 'type' | 'size' | 'modified' | 'permissions' | 'owner'
export type SortOrder = 'asc' | 'desc'
export const SORT_COLUMNS: readonly SortColumn[] = ['name', 'type', 'size', 'modified', 'permissions', 'owner']

export interface GitRepoStatus {
  is_repo: boolean
  root?: string | null
  branch?: string | null
  files?: Record<string, string>
}

// Names compare without regard to case or accents, runs of digits by their value. Written out
// rather than left to the web view's collator, whose order depends on how it was built.
function fold(s: string): string {
  // eslint-disable-next-line no-control-regex
  return /^[\x00-\x7f]*$/.test(s) ? s.toLowerCase() : s.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase()
}
const isDigit = (c: number) => c >= 48 && c <= 57

/** Compares two texts already folded by `fold`. */
function compareFolded(a: string, b: string): number {
  let i = 0
  let j = 0
  while (i < a.length && j < b.length) {
    const ca = a.charCodeAt(i)
    const cb = b.charCodeAt(j)
    if (isDigit(ca) && isDigit(cb)) {
      let si = i
      let sj = j
      while (si < a.length - 1 && a.charCodeAt(si) === 48 && isDigit(a.charCodeAt(si + 1))) si++
      while (sj < b.length - 1 && b.charCodeAt(sj) === 48 && isDigit(b.charCodeAt(sj + 1))) sj++
      let ei = si
      let ej = sj
      while (ei < a.length && isDigit(a.charCodeAt(ei))) ei++
      while (ej < b.length && isDigit(b.charCodeAt(ej))) ej++
      if (ei - si !== ej - sj) return ei - si - (ej - sj)
      for (let k = 0; k < ei - si; k++) {
        const d = a.charCodeAt(si + k) - b.charCodeAt(sj + k)
        if (d !== 0) return d
      }
      i = ei
      j = ej
      continue
    }
    if (ca !== cb) return ca - cb
    i++
    j++
  }
  return a.length - i - (b.length - j)
}

export function naturalCompare(x: string, y: string): number {
  return compareFolded(fold(x), fold(y))
}

export function sortEntries<T extends EntryLike>(entries: readonly T[], column: string, order: SortOrder): T[] {
  const num = (v: number | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
  const textKey = (e: T) =>
    column === 'type' ? fold(fileKindLabel(e)) : column === 'owner' ? fold('owner' in e ? ownerGroupText(e) : '') : ''
  const numberKey = (e: T) =>
    column === 'size' ? num(e.size) : column === 'modified' ? num(e.modified) : column === 'permissions' ? num(e.permissions) : 0
  const keyOf = (e: T) => ({ e, name: fold(e.name), text: textKey(e), n: numberKey(e) })
  const numeric = column === 'size' || column === 'modified' || column === 'permissions'
  const textual = column === 'type' || column === 'owner'
  const sign = order === 'desc' ? -1 : 1
  type Keyed = ReturnType<typeof keyOf>
  const compareKeys = (aDir: boolean, aName: string, aText: string, aN: number, bDir: boolean, bName: string, bText: string, bN: number) => {
    if (aDir !== bDir) return aDir ? -1 : 1
    const r = numeric ? aN - bN : textual ? compareFolded(aText, bText) : compareFolded(aName, bName)
    if (r !== 0) return sign * r
    return compareFolded(aName, bName)
  }
  const compare = (a: Keyed, b: Keyed) => compareKeys(a.e.is_dir, a.name, a.text, a.n, b.e.is_dir, b.name, b.text, b.n)
  // A listing mostly arrives in the order asked for: one pass over neighbours finds that, and a
  // stable sort would give the same order back. The pass keeps the previous entry's keys in
  // variables: no object per entry for a listing that needs no sort.
  let inOrder = true
  if (entries.length > 0) {
    const first = entries[0]!
    let dir = first.is_dir
    let name = fold(first.name)
    let text = textKey(first)
    let n = numberKey(first)
    for (let i = 1; i < entries.length && inOrder; i++) {
      const e = entries[i]!
      const curName = fold(e.name)
      const curText = textKey(e)
      const curN = numberKey(e)
      inOrder = compareKeys(dir, name, text, n, e.is_dir, curName, curText, curN) <= 0
      dir = e.is_dir
      name = curName
      text = curText
      n = curN
    }
  }
  if (inOrder) return entries.slice()
  // Each entry's keys are computed once, not in every comparison.
  const keyed = entries.map(keyOf)
  keyed.sort(compare)
  return keyed.map((k) => k.e)
}

export interface ShownRowsInput<T> {
  entries: readonly T[]
  showHidden: boolean
  filter: string
  sortBy: string
  sortOrder: SortOrder
  /** Keep only entries for which this answers true (the comparison's "hide identical"). */
  keep?: ((e: T) => boolean) | null
}

export function shownRows<T extends EntryLike>(input: ShownRowsInput<T>): T[] {
  // The sort answers a new array: the listing itself is never reordered.
  let list: readonly T[] = input.showHidden ? input.entries : input.entries.filter((e) => !e.name.startsWith('.'))
  const f = input.filter.trim().toLowerCase()
  if (f) list = list.filter((e) => e.name.toLowerCase().includes(f))
  if (input.keep) list = list.filter(input.keep)
  return sortEntries(list, input.sortBy, input.sortOrder)
}

export function loadSort(prefix: string): { sortBy: SortColumn; sortOrder: SortOrder } {
  const by = local.getItem(`tarnvale_${prefix}_sort_by`)
  const order = local.getItem(`tarnvale_${prefix}_sort_order`)
  const okBy = SORT_COLUMNS.includes(by as SortColumn)
  const okOrder = order === 'asc' || order === 'desc'
  return okBy && okOrder ? { sortBy: by as SortColumn, sortOrder: order } : { sortBy: 'name', sortOrder: 'asc' }
}

/** Choosing the sorted column flips its order; another column sorts ascending. */
export function nextSort(cur: { sortBy: string; sortOrder: SortOrder }, column: SortColumn): { sortBy: SortColumn; sortOrder: SortOrder } {
  if (cur.sortBy === column) return { sortBy: column, sortOrder: cur.sortOrder === 'asc' ? 'desc' : 'asc' }
  return { sortBy: column, sortOrder: 'asc' }
}

export function gitStatusWord(status: GitRepoStatus | null | undefined, entry: EntryLike): string | null {
  if (!status || !status.is_repo || !status.files) return null
  const files = status.files
  const path = String(entry.path ?? '').replace(/\\/g, '/')
  if (path && files[path]) return files[path]!
  const root = status.root ? status.root.replace(/\\/g, '/').replace(/\/+$/, '') : ''
  if (root && path.startsWith(`${root}/`)) {
    const rel = path.slice(root.length + 1)
    if (files[rel]) return files[rel]!
  }
  if (files[entry.name]) return files[entry.name]!
  if (entry.is_dir) {
    const inner = `/${entry.name}/`
    const head = `${entry.name}/`
    if (Object.keys(files).some((k) => k.includes(inner) || k.startsWith(head))) return 'has-changes'
  }
  return null
}

export const GIT_LETTERS: Record<string, string> = { modified: 'M', untracked: 'U', staged: 'S', deleted: 'D', renamed: 'R' }
export const gitLetter = (word: string) => GIT_LETTERS[word] ?? '●'

export function localParentPath(path: string | null | undefined): string | null {
  if (!path) return null
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '')
  if (p.startsWith('//')) {
    const parts = p.split('/')
    return parts.length <= 4 ? null : parts.slice(0, -1).join('/')
  }
  if (/^[a-zA-Z]:$/.test(p)) return null
  if (p === '') return null // the root "/" after dropping its slash
  const i = p.lastIndexOf('/')
  if (i < 0) return null
  const rest = p.slice(0, i)
  if (/^[a-zA-Z]:$/.test(rest)) return `${rest}/`
  return rest === '' ? '/' : rest
}

export function remoteParentPath(path: string | null | undefined): string | null {
  if (!path || path === '/') return null
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '')
  if (p === '') return null
  const i = p.lastIndexOf('/')
  if (i < 0) return '/'
  const rest = p.slice(0, i)
  return rest === '' ? '/' : rest
}

export interface ClickState {
  selected: Set<string>
  lastClicked: number | null
}

/** The selection after a row click (Shift ranges from the last clicked row, Ctrl toggles). */
export function clickSelection(
  state: ClickState, rows: readonly { path: string }[], index: number,
  mods: { shift: boolean; ctrl: boolean },
): ClickState {
  const entry = rows[index]
  if (!entry) return state
  if (mods.shift && state.lastClicked !== null && state.lastClicked !== undefined) {
    const from = Math.max(0, Math.min(state.lastClicked, index))
    const to = Math.max(state.lastClicked, index)
    const next = mods.ctrl ? new Set(state.selected) : new Set<string>()
    for (let i = from; i <= to && i < rows.length; i++) next.add(rows[i]!.path)
    return { selected: next, lastClicked: state.lastClicked }
  }
  if (mods.ctrl) {
    const next = new Set(state.selected)
    if (next.has(entry.path)) next.delete(entry.path)
    else next.add(entry.path)
    return { selected: next, lastClicked: index }
  }
  return { selected: new Set([entry.path]), lastClicked: index }
}

export interface History {
  entries: string[]
  index: number
}

/** Records a folder the view now shows (not reached by Back or Forward). */
export function recordHistory(h: History, folder: string): History {
  if (!folder) return h
  if (h.entries.length === 0) return { entries: [folder], index: 0 }
  if (h.entries[h.index] === folder) return h
  const entries = [...h.entries.slice(0, h.index + 1), folder]
  return { entries, index: entries.length - 1 }
}

/** The history after a Back or Forward move to `next` ended with `folder` shown. */
export function historyAfterMove(h: History, next: number, folder: string): History {
  if (h.entries[next] === folder) return { entries: h.entries, index: next }
  return recordHistory(h, folder)
}

export function findTypeAheadMatch(rows: readonly { name: string }[], text: string, index: number | null, advance: boolean): number | null {
  if (rows.length === 0 || !text) return null
  const n = rows.length
  const isRow = index !== null && index >= 0 && index < n
  const start = isRow ? (advance ? (index! + 1) % n : index!) : 0
  for (let k = 0; k < n; k++) {
    const i = (start + k) % n
    if (rows[i]!.name.toLowerCase().startsWith(text)) return i
  }
  if (!text.startsWith('.')) {
    for (let k = 0; k < n; k++) {
      const i = (start + k) % n
      const bare = rows[i]!.name.toLowerCase().replace(/^\.+/, '')
      if (bare && bare.startsWith(text)) return i
    }
  }
  return null
}

/** Whether a changed path lies inside a sub-folder that the shown listing holds. */
export function isInsideListedSubfolder(folder: string, changed: string | null | undefined, entries: readonly { name: string }[]): boolean {
  if (!changed) return false
  const f = folder.replace(/\\/g, '/').replace(/\/+$/, '')
  const c = changed.replace(/\\/g, '/')
  const prefix = f === '' ? '/' : `${f}/`
  if (!c.startsWith(prefix)) return false
  const rest = c.slice(prefix.length)
  const slash = rest.indexOf('/')
  if (slash < 0) return false
  const first = rest.slice(0, slash)
  return entries.some((e) => e.name === first)
}

/** Where a context menu opens inside the window. */
export function contextMenuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.max(10, Math.min(x, width - 275)), y: Math.max(45, Math.min(y, height - 420)) }
}

/** The divider's share from a pointer offset: one decimal, 20..80; null for an empty area. */
export function splitShare(offset: number, size: number): number | null {
  if (!(size > 0)) return null
  const pct = Math.round((offset / size) * 1000) / 10
  return Math.min(80, Math.max(20, pct))
}

export function readStoredShare(raw: string | null): number {
  if (raw === null || raw.trim() === '') return 50
  const n = Number(raw)
  return Number.isFinite(n) && n >= 20 && n <= 80 ? n : 50
}

/** The file quick look shows without a given entry: a selected file, the last clicked row, the first file. */
export function pickQuickLookFile<T extends { path: string; is_dir: boolean }>(
  rows: readonly T[], selected: ReadonlySet<string>, lastClicked: number | null,
): T | null {
  const firstSelected = rows.find((r) => selected.has(r.path))
  if (firstSelected && !firstSelected.is_dir) return firstSelected
  const last = lastClicked !== null && lastClicked >= 0 ? rows[lastClicked] : undefined
  if (last && !last.is_dir) return last
  return rows.find((r) => !r.is_dir) ?? null
}

/** The next (or previous) file from an index, wrapping around and skipping folders. */
export function stepQuickLook(rows: readonly { is_dir: boolean }[], current: number, forward: boolean): number | null {
  const n = rows.length
  if (n === 0) return null
  const start = current < 0 ? 0 : current
  for (let k = 1; k < n; k++) {
    const i = (((start + (forward ? k : -k)) % n) + n) % n
    if (!rows[i]!.is_dir) return i
  }
  return null
}
