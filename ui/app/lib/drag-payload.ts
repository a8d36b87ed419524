// The payload an in-page drag carries, and the checks a drop makes before it acts.

export const DRAG_TYPE = 'tarnvale-drag'

export interface DragFile {
  name: string
  path: string
  is_dir: boolean
  is_symlink?: boolean
  size?: number
  modified?: number
}

export interface DragPayload {
  type: typeof DRAG_TYPE
  source: 'local' | 'remote'
  sessionId?: string | null
  fromPane: 'left' | 'right'
  files: DragFile[]
  /** Proves the drag was started by this page. */
  nonce: string
}

function randomNonce(): string {
  const bytes = new Uint8Array(16)
  globalThis.crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

/** One value per page load. */
export const PAGE_DRAG_NONCE = randomNonce()

export type PayloadCheck = { kind: 'none' } | { kind: 'foreign' } | { kind: 'ok'; payload: DragPayload }

/** Reads a drop's text: nothing when it is no drag payload, "foreign" when it is one this page did not start. */
export function readPayload(texts: Array<string | null | undefined>, nonce = PAGE_DRAG_NONCE): PayloadCheck {
  for (const text of texts) {
    if (!text) continue
    let v: unknown
    try {
      v = JSON.parse(text)
    } catch {
      continue
    }
    if (!v || typeof v !== 'object' || (v as { type?: unknown }).type !== DRAG_TYPE) continue
    const p = v as Partial<DragPayload>
    if (p.nonce !== nonce) return { kind: 'foreign' }
    if ((p.source !== 'local' && p.source !== 'remote') || !Array.isArray(p.files)) return { kind: 'foreign' }
    return { kind: 'ok', payload: p as DragPayload }
  }
  return { kind: 'none' }
}

const norm = (p: string) => {
  const s = p.replace(/\\/g, '/')
  return s.length > 1 ? s.replace(/\/+$/, '') : s
}

/** True when a dragged folder would land in itself or in one of its own subfolders. */
export function dropsIntoItself(files: readonly DragFile[], targetFolder: string): boolean {
  const target = norm(targetFolder)
  return files.some((f) => {
    if (!f.is_dir) return false
    const src = norm(f.path)
    return target === src || target.startsWith(src === '/' ? '/' : `${src}/`)
  })
}

/** Local paths from a drop of desktop files: file objects that carry a path, else file URIs. */
export function droppedLocalPaths(files: ArrayLike<{ path?: string }> | null | undefined, uriList: string | null | undefined): string[] {
  const out: string[] = []
  for (const f of Array.from(files ?? [])) if (typeof f.path === 'string' && f.path) out.push(f.path)
  if (out.length > 0) return out
  for (const line of (uriList ?? '').split(/\r?\n/)) {
    const t = line.trim()
    if (!t || t.startsWith('#') || !t.startsWith('file://')) continue
    try {
      const u = new URL(t)
      if (u.host && u.host !== 'localhost') continue
      out.push(decodeURIComponent(u.pathname))
    } catch {
      // not a URI
    }
  }
  return out
}
