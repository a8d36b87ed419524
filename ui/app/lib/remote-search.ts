// The remote search dialog's pure parts: ids, the query record, result wording and highlighting.

export type SearchType = 'filename' | 'content'
export const SEARCH_MAX_RESULTS = 200
export const SEARCH_DEPTHS = [3, 6, 10] as const

export interface RemoteSearchResultItem {
  filename: string
  path: string
  is_dir: boolean
  line_number?: number | null
  line_content?: string | null
}

export function newSearchId(now = Date.now(), random = Math.random): string {
  return `srch-${now}-${random().toString(36).slice(2, 7)}`
}

export function searchQuery(o: {
  searchId: string; sessionId: string; basePath: string; query: string; type: SearchType; matchCase: boolean; maxDepth: number
}) {
  return {
    search_id: o.searchId,
    session_id: o.sessionId,
    base_path: o.basePath,
    query: o.query.trim(),
    search_type: o.type,
    case_sensitive: o.matchCase,
    max_depth: o.maxDepth,
    max_results: SEARCH_MAX_RESULTS,
  }
}

export function matchesText(n: number): string {
  return `${n} match${n === 1 ? '' : 'es'}`
}

/** The folder a hit lives in: the path cut before its last "/", or "/". */
export function containingFolder(path: string): string {
  const i = path.lastIndexOf('/')
  return i > 0 ? path.slice(0, i) : '/'
}

export interface Segment {
  text: string
  hit: boolean
}

/** The line cut at every literal occurrence of the query; rendered as text, so markup in either stays inert. */
export function highlightSegments(line: string, query: string, matchCase: boolean): Segment[] {
  if (!query) return [{ text: line, hit: false }]
  const pattern = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), matchCase ? 'g' : 'gi')
  const out: Segment[] = []
  let at = 0
  for (const m of line.matchAll(pattern)) {
    if (m.index! > at) out.push({ text: line.slice(at, m.index), hit: false })
    out.push({ text: m[0], hit: true })
    at = m.index! + m[0].length
  }
  if (at < line.length || out.length === 0) out.push({ text: line.slice(at), hit: false })
  return out
}
