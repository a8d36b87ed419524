// What quick look makes of a file name: its kind, the header's label and symbol, and the
// media type of a byte blob.

export type PreviewKind = 'image' | 'svg' | 'markdown' | 'json' | 'audio' | 'video' | 'pdf' | 'code' | 'binary'

const KINDS: Record<Exclude<PreviewKind, 'code' | 'binary'>, string[]> = {
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif'],
  svg: ['svg'],
  markdown: ['md', 'markdown', 'mdown', 'mkd'],
  json: ['json', 'geojson', 'jsonld', 'map'],
  audio: ['mp3', 'wav', 'ogg', 'flac', 'aac', 'm4a', 'wma'],
  video: ['mp4', 'webm', 'mov', 'mkv', 'ogv'],
  pdf: ['pdf'],
}
const CODE = new Set(
  ('ts js jsx tsx vue rs py go html htm css scss sass less yaml yml toml xml sh bash zsh ps1 bat cmd sql c cpp cc h ' +
    'hpp java kt php rb lua swift dart env gitignore dockerfile makefile lock log txt csv tsv conf ini diff patch').split(' '),
)
const CODE_NAMES = new Set(['dockerfile', 'makefile', 'license'])

const MEDIA_TYPES: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp',
  ico: 'image/x-icon', svg: 'image/svg+xml', mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', flac: 'audio/flac',
  aac: 'audio/aac', m4a: 'audio/mp4', mp4: 'video/mp4', webm: 'video/webm', pdf: 'application/pdf',
}

/** The text after the last "." of the name, lower-cased; "" without a dot. */
export function extensionOf(name: string): string {
  const i = name.lastIndexOf('.')
  return i < 0 ? '' : name.slice(i + 1).toLowerCase()
}

export function previewKind(name: string): PreviewKind {
  const ext = extensionOf(name)
  for (const [kind, exts] of Object.entries(KINDS)) if (exts.includes(ext)) return kind as PreviewKind
  if (CODE.has(ext) || name.startsWith('.') || CODE_NAMES.has(name.toLowerCase())) return 'code'
  return 'binary'
}

/** Kinds whose content is read as bytes and shown from an object URL. */
export function isByteKind(kind: PreviewKind): boolean {
  return kind === 'image' || kind === 'audio' || kind === 'video' || kind === 'pdf'
}

export function kindLabel(kind: PreviewKind, ext: string): string {
  const up = ext.toUpperCase()
  switch (kind) {
    case 'image': return `${up} Image`
    case 'svg': return 'SVG Vector'
    case 'markdown': return 'Markdown'
    case 'json': return 'JSON Data'
    case 'audio': return `${up} Audio`
    case 'video': return `${up} Video`
    case 'pdf': return 'PDF Document'
    case 'code': return `${up || 'Source'} File`
    default: return 'Binary File'
  }
}

export function kindSymbol(kind: PreviewKind): string {
  switch (kind) {
    case 'image':
    case 'svg': return '🖼️'
    case 'markdown': return '📝'
    case 'json': return '{ }'
    case 'audio': return '🎵'
    case 'video': return '🎬'
    default: return '📄'
  }
}

export function mediaType(ext: string): string {
  return MEDIA_TYPES[ext] ?? 'application/octet-stream'
}

export const ZOOM_MIN = 0.25
export const ZOOM_MAX = 4
export const ZOOM_STEP = 0.25

/** The zoom factor after "Zoom out" (-1), "Zoom in" (+1) or "100%" (0). */
export function zoomStep(zoom: number, direction: -1 | 0 | 1): number {
  if (direction === 0) return 1
  const next = zoom + direction * ZOOM_STEP
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next))
}

export function zoomLabel(zoom: number): string {
  return `${Math.round(zoom * 100)}%`
}

// --- long text -------------------------------------------------------------------------------

/** Height of one numbered text line in pixels (the view draws only the lines in sight). */
export const TEXT_LINE_PX = 18
export const TEXT_OVERSCAN = 40
/** Characters of one line drawn; the rest is left to the editor. */
export const MAX_DRAWN_LINE_CHARS = 5000
/** Markdown or JSON above this many characters is shown as numbered text, not rendered. */
export const RICH_PREVIEW_MAX_CHARS = 512 * 1024

/** The lines [start, end) to draw for a scroll position, with some lines to spare either side. */
export function textLineWindow(count: number, scrollTop: number, viewportHeight: number, lineHeight = TEXT_LINE_PX, overscan = TEXT_OVERSCAN) {
  if (count <= 0) return { start: 0, end: 0 }
  const first = Math.floor(Math.max(0, scrollTop) / lineHeight)
  const start = Math.min(count, Math.max(0, first - overscan))
  const end = Math.min(count, first + Math.ceil(Math.max(viewportHeight, lineHeight) / lineHeight) + overscan)
  return { start, end: Math.max(start, end) }
}

export function drawnLine(line: string): string {
  return line.length > MAX_DRAWN_LINE_CHARS ? `${line.slice(0, MAX_DRAWN_LINE_CHARS)}…` : line
}
