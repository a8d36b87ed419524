// The coloured JSON view: the text pretty-printed with two-space indentation and cut into
// tokens; every token and the text between tokens is escaped before it is wrapped.
import { escapeHtml } from '~/lib/html-escape'

export type JsonTokenKind = 'key' | 'string' | 'boolean' | 'null' | 'number' | 'plain'
export interface JsonToken {
  kind: JsonTokenKind
  text: string
}

const TOKEN = /("(?:\\u[0-9a-fA-F]{4}|\\[^u]|[^\\"])*"(?:\s*:)?|\b(?:true|false|null)\b|-?\d+(?:\.\d*)?(?:[eE][+-]?\d+)?)/g

export function tokenizeJson(printed: string): JsonToken[] {
  const tokens: JsonToken[] = []
  let last = 0
  for (const m of printed.matchAll(TOKEN)) {
    const t = m[0]
    if (m.index! > last) tokens.push({ kind: 'plain', text: printed.slice(last, m.index) })
    let kind: JsonTokenKind
    if (t.startsWith('"')) kind = t.endsWith(':') ? 'key' : 'string'
    else if (t === 'true' || t === 'false') kind = 'boolean'
    else if (t === 'null') kind = 'null'
    else kind = 'number'
    tokens.push({ kind, text: t })
    last = m.index! + t.length
  }
  if (last < printed.length) tokens.push({ kind: 'plain', text: printed.slice(last) })
  return tokens
}

/** HTML of the coloured view; text that does not parse is shown escaped without colours. */
export function renderJson(text: string): { html: string; valid: boolean } {
  let printed: string
  try {
    printed = JSON.stringify(JSON.parse(text), null, 2)
  } catch {
    return { html: escapeHtml(text), valid: false }
  }
  const html = tokenizeJson(printed)
    .map((t) => (t.kind === 'plain' ? escapeHtml(t.text) : `<span class="json-${t.kind}">${escapeHtml(t.text)}</span>`))
    .join('')
  return { html, valid: true }
}
