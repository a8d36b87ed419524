// Line-by-line Markdown preview. Every line is escaped before any markup is added, so the
// result holds no element, attribute or link that came from the text.
import { escapeHtml } from '~/lib/html-escape'

const FENCE = '```'

/** Inline code, then bold, then italic, on text that is already escaped. Code spans keep their asterisks. */
function inline(escaped: string): string {
  return escaped
    .split(/(`[^`]+`)/)
    .map((part) =>
      part.length > 2 && part.startsWith('`') && part.endsWith('`')
        ? `<code class="md-code">${part.slice(1, -1)}</code>`
        : part.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/\*([^*]+)\*/g, '<em>$1</em>'),
    )
    .join('')
}

function taskBox(checked: boolean): string {
  return `<input type="checkbox" disabled${checked ? ' checked' : ''} class="md-check">`
}

export function renderMarkdown(text: string): string {
  const out: string[] = []
  let block: string[] | null = null
  const closeBlock = () => {
    out.push(`<pre class="md-pre"><code>${block!.join('\n').replace(/\s+$/, '')}</code></pre>`)
    block = null
  }
  for (const raw of text.split('\n')) {
    const line = escapeHtml(raw.replace(/\r$/, ''))
    if (line.startsWith(FENCE)) {
      if (block) closeBlock()
      else block = []
      continue
    }
    if (block) {
      block.push(line)
      continue
    }
    let m: RegExpMatchArray | null
    if ((m = line.match(/^(#{1,3}) (.*)$/))) out.push(`<h${m[1]!.length} class="md-h${m[1]!.length}">${m[2]}</h${m[1]!.length}>`)
    else if (line.startsWith('&gt; ')) out.push(`<blockquote class="md-quote">${line.slice(5)}</blockquote>`)
    else if ((m = line.match(/^[-*] \[( |x)\] (.*)$/))) {
      const done = m[1] === 'x'
      out.push(`<div class="md-task">${taskBox(done)}<span>${done ? `<s>${m[2]}</s>` : m[2]}</span></div>`)
    } else if ((m = line.match(/^[-*] (.*)$/))) out.push(`<div class="md-li">${m[1]}</div>`)
    else if (line.trim() === '---' || line.trim() === '***') out.push('<hr class="md-hr">')
    else if (line.trim() === '') out.push('<div class="md-gap"></div>')
    else out.push(`<p class="md-p">${inline(line)}</p>`)
  }
  if (block) closeBlock()
  return out.join('\n')
}
