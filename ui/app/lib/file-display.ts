// Texts shown for folder entries: sizes, dates, kinds, permission strings, owners,
// the filter highlight and the archive test. Pure functions, shared by every view.

export interface EntryLike {
  name: string
  path?: string
  is_dir: boolean
  is_symlink?: boolean
  symlink_target?: string | null
  size?: number
  modified?: number
  permissions?: number
  owner?: string | null
  group?: string | null
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatSize(bytes: number | null | undefined): string {
  const n = Number(bytes)
  if (!bytes || !Number.isFinite(n) || n <= 0) return '0 B'
  const i = Math.min(SIZE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))))
  const v = Math.round((n / Math.pow(1024, i)) * 10) / 10
  return `${String(v).replace(/\.0$/, '')} ${SIZE_UNITS[i]}`
}

// One formatter for every date: building one per call costs more than the formatting itself.
let dateFormat: Intl.DateTimeFormat | null = null
// Texts of recent times: the rows of a folder often share them, and a scroll asks for them again
// on every frame.
const DATE_TEXTS_KEPT = 1024
const dateTexts = new Map<number, string>()

export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return '-'
  const known = dateTexts.get(seconds)
  if (known !== undefined) return known
  dateFormat ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })
  const text = dateFormat.format(new Date(seconds * 1000))
  if (dateTexts.size >= DATE_TEXTS_KEPT) dateTexts.clear()
  dateTexts.set(seconds, text)
  return text
}

const KIND_BY_EXT: Record<string, string> = {
  txt: 'Text Document', md: 'Markdown', json: 'JSON', js: 'JavaScript', ts: 'TypeScript', vue: 'Vue Component',
  html: 'HTML Document', css: 'CSS Stylesheet', png: 'PNG Image', jpg: 'JPEG Image', jpeg: 'JPEG Image',
  svg: 'SVG Vector Image', pdf: 'PDF Document', zip: 'ZIP Archive', tar: 'TAR Archive', gz: 'GZ Archive',
  sh: 'Shell Script', bash: 'Bash Script', ps1: 'PowerShell Script', py: 'Python Script', rs: 'Rust Source',
  go: 'Go Source', java: 'Java Source', c: 'C Source', cpp: 'C++ Source',
}

export function fileKindLabel(entry: Pick<EntryLike, 'name' | 'is_dir' | 'is_symlink'>): string {
  if (entry.is_dir) return 'Folder'
  if (entry.is_symlink) return 'Symlink'
  const name = String(entry.name ?? '')
  const lower = name.toLowerCase()
  if (lower === 'dockerfile') return 'Dockerfile'
  if (lower === 'makefile') return 'Makefile'
  if (lower === 'license' || lower === 'licence') return 'License'
  if (lower === 'readme' || lower.startsWith('readme.')) return 'Readme'
  if (lower.endsWith('.tar.gz')) return 'TAR.GZ Archive'
  if (lower.endsWith('.tar.bz2')) return 'TAR.BZ2 Archive'
  if (lower.indexOf('.', 1) < 0) return name.startsWith('.') ? `${name.slice(1).toUpperCase()} File` : 'File'
  const ext = lower.slice(lower.lastIndexOf('.') + 1)
  return KIND_BY_EXT[ext] ?? `${ext.toUpperCase()} File`
}

// One text per mode and type, shared by every row that shows it.
const permissionTexts = new Map<number, string>()

export function permissionString(mode: number | null | undefined, isDir: boolean, isLink = false): string {
  if (!mode) return isDir ? 'drwxr-xr-x' : isLink ? 'lrwxrwxrwx' : '-rw-r--r--'
  const key = (mode & 0o7777) * 4 + (isDir ? 2 : isLink ? 1 : 0)
  let text = permissionTexts.get(key)
  if (text === undefined) {
    text = buildPermissionString(mode, isDir, isLink)
    permissionTexts.set(key, text)
  }
  return text
}

function buildPermissionString(mode: number, isDir: boolean, isLink: boolean): string {
  const bit = (mask: number, c: string) => (mode & mask ? c : '-')
  const exec = (xMask: number, special: number, on: string, off: string) =>
    mode & special ? (mode & xMask ? on : off) : bit(xMask, 'x')
  return (
    (isDir ? 'd' : isLink ? 'l' : '-') +
    bit(0o400, 'r') + bit(0o200, 'w') + exec(0o100, 0o4000, 's', 'S') +
    bit(0o040, 'r') + bit(0o020, 'w') + exec(0o010, 0o2000, 's', 'S') +
    bit(0o004, 'r') + bit(0o002, 'w') + exec(0o001, 0o1000, 't', 'T')
  )
}

export function octalPermissions(mode: number | null | undefined, isDir: boolean): string {
  if (!mode) return isDir ? '0755' : '0644'
  return `0${(mode & 0o777).toString(8)}`
}

export function ownerGroupText(entry: Pick<EntryLike, 'owner' | 'group'>): string {
  const o = entry.owner
  const g = entry.group
  if (o && g) return ownerAndGroup(o, g)
  return o || g || '-'
}

// One "owner / group" text per pair, shared by the rows of that pair.
const OWNER_PAIRS_KEPT = 4096
const ownerPairs = new Map<string, Map<string, string>>()
let ownerPairCount = 0

function ownerAndGroup(owner: string, group: string): string {
  const known = ownerPairs.get(owner)?.get(group)
  if (known !== undefined) return known
  if (ownerPairCount >= OWNER_PAIRS_KEPT) {
    ownerPairs.clear()
    ownerPairCount = 0
  }
  let byGroup = ownerPairs.get(owner)
  if (!byGroup) {
    byGroup = new Map()
    ownerPairs.set(owner, byGroup)
  }
  const text = `${owner} / ${group}`
  byGroup.set(group, text)
  ownerPairCount++
  return text
}

export function splitNameMatch(name: string, filter: string | null | undefined): { before: string; match: string; after: string } | null {
  const f = String(filter ?? '').trim().toLowerCase()
  if (!f) return null
  const i = name.toLowerCase().indexOf(f)
  if (i < 0) return null
  return { before: name.slice(0, i), match: name.slice(i, i + f.length), after: name.slice(i + f.length) }
}

const ARCHIVE_SUFFIXES = ['.zip', '.tar', '.gz', '.tgz', '.tar.gz', '.tar.bz2', '.tbz2', '.bz2', '.tar.xz', '.txz', '.xz', '.7z']

export function isArchiveName(name: string | null | undefined): boolean {
  const lower = String(name ?? '').toLowerCase()
  return ARCHIVE_SUFFIXES.some((s) => lower.endsWith(s))
}
