// Pure rules of the file operations: joining names to folders, name checks of the dialogs,
// the renamed path, archive names, deletion ids and titles, and which sources a finished
// cut or move may delete.

export type PaneSide = 'local' | 'remote'

export interface OpEntry {
  name: string
  path: string
  is_dir?: boolean
  is_symlink?: boolean
  size?: number | null
  modified?: number | null
}

/** folder + name, with no second "/" when the folder ends with one. */
export function joinFolder(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`
}

/** The folder of a path ("\" read as "/"); null when the path has no "/". */
export function folderOfPath(path: string): string | null {
  const p = path.replace(/\\/g, '/')
  const i = p.lastIndexOf('/')
  if (i < 0) return null
  return p.slice(0, i) || '/'
}

export function normalizeOpPath(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '')
  return p === '' ? '/' : p
}

/** True when `path` is `base` or lies below it. */
export function isSameOrBelow(path: string, base: string): boolean {
  const p = normalizeOpPath(path)
  const b = normalizeOpPath(base)
  if (p === b) return true
  return p.startsWith(b === '/' ? '/' : `${b}/`)
}

/** A paste whose destination is one of the entries or lies below one: the entry that refuses it. */
export function pasteIntoItself(entries: readonly OpEntry[], destination: string): OpEntry | null {
  return entries.find((e) => e.is_dir && !e.is_symlink && isSameOrBelow(destination, e.path)) ?? null
}

// --- names typed into the dialogs ------------------------------------------------------------

export type NameProblem = 'empty' | 'slash' | 'nul' | 'dots' | 'clash-dir' | 'clash-file' | null

/** Why a trimmed name cannot name an entry of a folder ("\" is an ordinary character). */
export function nameProblem(name: string): Exclude<NameProblem, 'clash-dir' | 'clash-file'> {
  if (name === '') return 'empty'
  if (name === '.' || name === '..') return 'dots'
  if (name.includes('/')) return 'slash'
  if (name.includes('\0')) return 'nul'
  return null
}

export function nameProblemText(problem: NameProblem): string {
  switch (problem) {
    case 'dots': return 'A name cannot be "." or "..".'
    case 'slash': return 'A name cannot contain "/".'
    case 'nul': return 'A name cannot contain a NUL character.'
    default: return ''
  }
}

/** The existing entry (not "..") with this name; letter case is ignored for the local side. */
export function findClash<T extends { name: string }>(items: readonly T[] | null | undefined, name: string, side: PaneSide): T | null {
  if (!name || !items) return null
  const want = side === 'local' ? name.toLowerCase() : name
  return items.find((i) => i.name !== '..' && (side === 'local' ? i.name.toLowerCase() : i.name) === want) ?? null
}

/** The part of a name the rename dialog selects: all of it, or up to its last ".". */
export function renameSelection(name: string, isDir: boolean): [number, number] {
  const dot = name.lastIndexOf('.')
  if (isDir || dot <= 0) return [0, name.length]
  return [0, dot]
}

/**
 * The old path with its whole last "/" component replaced by `name`. A "\" is a character of a
 * name on both sides (listed paths are "/"-separated), so it never splits the component.
 */
export function renamedPath(oldPath: string, name: string): string {
  const i = oldPath.lastIndexOf('/')
  if (i < 0) return name
  const before = oldPath.slice(0, i)
  if (before === '') return '/' + name
  return before.endsWith('/') ? before + name : before + '/' + name
}

// --- archives ---------------------------------------------------------------------------------

const ARCHIVE_SUFFIXES = ['.tar.gz', '.tar.bz2', '.tar.xz', '.zip', '.tgz', '.tbz2', '.txz', '.tar', '.7z']

export function stripArchiveSuffix(name: string): string {
  const lower = name.toLowerCase()
  const s = ARCHIVE_SUFFIXES.find((x) => lower.endsWith(x))
  return s ? name.slice(0, name.length - s.length) : name
}

export function withArchiveFormat(name: string, format: '.tar.gz' | '.zip'): string {
  return stripArchiveSuffix(name.trim()) + format
}

export function defaultArchiveName(names: readonly string[], today: Date = new Date()): string {
  if (names.length === 1) return `${names[0]}.tar.gz`
  return `archive-${today.toISOString().slice(0, 10)}.tar.gz`
}

/** The folder a local archive is extracted into. */
export function localExtractTarget(folder: string, name: string): string {
  const sep = folder.includes('/') && !folder.includes('\\') ? '/' : '\\'
  return folder + sep + name
}

/** The path of a new symbolic link made in `folder`. */
export function symlinkPath(folder: string, linkName: string): string {
  return `${folder.replace(/\\/g, '/').replace(/\/+$/, '')}/${linkName}`
}

// --- background deletion ----------------------------------------------------------------------

export function deletionId(now: number = Date.now(), random: () => number = Math.random): string {
  let s = ''
  while (s.length < 5) s += Math.floor(random() * 36).toString(36)
  return `del-${now}-${s}`
}

export function deletionTitle(entries: readonly { name: string }[]): string {
  if (entries.length === 1) return entries[0]!.name
  return `${entries.length} items (${entries[0]?.name ?? ''}, ...)`
}

// --- sources of a finished cut or move ------------------------------------------------------

export interface RowOutcome {
  local_path: string
  remote_path: string
  bytes_transferred: number
  total_bytes: number
  is_dir?: boolean
}

/**
 * Splits the sources of a finished transfer into those that may be deleted and those that stay.
 * An entry stays when a failed, skipped or cancelled row of this run lies on or below it, and
 * a file also stays unless a completed row of this run carried it whole.
 */
export function settleSources<T extends OpEntry>(
  entries: readonly T[], failures: readonly RowOutcome[], completed: readonly RowOutcome[],
): { remove: T[]; keep: T[] } {
  // Every folder on or above a failed row's paths, and every path a completed row carried whole:
  // each entry is then decided by two lookups.
  const failedUnder = new Set<string>()
  for (const r of failures) {
    for (const raw of [r.local_path, r.remote_path]) {
      if (!raw) continue
      const p = normalizeOpPath(raw)
      failedUnder.add(p)
      for (let i = p.indexOf('/'); i >= 0; i = p.indexOf('/', i + 1)) failedUnder.add(p.slice(0, i) || '/')
    }
  }
  const carried = new Set<string>()
  for (const r of completed) {
    if (r.is_dir || r.bytes_transferred < r.total_bytes) continue
    for (const raw of [r.local_path, r.remote_path]) if (raw) carried.add(normalizeOpPath(raw))
  }
  const remove: T[] = []
  const keep: T[] = []
  for (const e of entries) {
    const p = normalizeOpPath(e.path)
    const failed = failedUnder.has(p)
    const whole = e.is_dir && !e.is_symlink ? true : carried.has(p)
    ;(failed || !whole ? keep : remove).push(e)
  }
  return { remove, keep }
}
