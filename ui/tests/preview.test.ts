import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import QuickLookModal from '~/components/QuickLookModal.vue'
import { renderJson, tokenizeJson } from '~/lib/json-preview'
import { renderMarkdown } from '~/lib/markdown-preview'
import { extensionOf, kindLabel, kindSymbol, mediaType, previewKind, TEXT_LINE_PX, zoomLabel, zoomStep } from '~/lib/preview-kinds'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

describe('preview kinds', () => {
  it.each([
    ['photo.PNG', 'image', 'PNG Image', '🖼️'], ['x.avif', 'image', 'AVIF Image', '🖼️'], ['logo.svg', 'svg', 'SVG Vector', '🖼️'],
    ['README.md', 'markdown', 'Markdown', '📝'], ['n.mkd', 'markdown', 'Markdown', '📝'], ['a.geojson', 'json', 'JSON Data', '{ }'],
    ['app.js.map', 'json', 'JSON Data', '{ }'], ['s.flac', 'audio', 'FLAC Audio', '🎵'], ['m.mkv', 'video', 'MKV Video', '🎬'],
    ['doc.pdf', 'pdf', 'PDF Document', '📄'], ['main.rs', 'code', 'RS File', '📄'], ['.env', 'code', 'ENV File', '📄'],
    ['.bashrc', 'code', 'BASHRC File', '📄'], ['Makefile', 'code', 'Source File', '📄'], ['LICENSE', 'code', 'Source File', '📄'],
    ['dockerfile', 'code', 'Source File', '📄'], ['server.log', 'code', 'LOG File', '📄'], ['a.tar.gz', 'binary', 'Binary File', '📄'],
    ['program', 'binary', 'Binary File', '📄'], ['README', 'binary', 'Binary File', '📄'],
  ])('%s is %s, labelled %s', (name, kind, label, symbol) => {
    const k = previewKind(name)
    expect(k).toBe(kind)
    expect(kindLabel(k, extensionOf(name))).toBe(label)
    expect(kindSymbol(k)).toBe(symbol)
  })

  it('media types by extension; others are octet-stream', () => {
    expect([mediaType('png'), mediaType('jpeg'), mediaType('m4a'), mediaType('svg'), mediaType('pdf')]).toEqual([
      'image/png', 'image/jpeg', 'audio/mp4', 'image/svg+xml', 'application/pdf',
    ])
    expect(mediaType('avif')).toBe('application/octet-stream')
    expect(mediaType('mov')).toBe('application/octet-stream')
  })

  it('zoom steps by 0.25 between 0.25 and 4 and resets to 1', () => {
    let z = 1
    for (let i = 0; i < 5; i++) z = zoomStep(z, -1)
    expect(z).toBe(0.25)
    for (let i = 0; i < 20; i++) z = zoomStep(z, 1)
    expect(z).toBe(4)
    expect(zoomStep(2.5, 0)).toBe(1)
    expect([zoomLabel(0.25), zoomLabel(1.75), zoomLabel(4)]).toEqual(['25%', '175%', '400%'])
  })
})

describe('markdown preview', () => {
  it('renders headings, quotes, lists, tasks, rules, gaps and inline marks line by line', () => {
    const html = renderMarkdown(
      ['# One', '## Two', '### Three', '#### Four', '> quoted', '- a', '* b', '- [ ] open', '* [x] done', ' --- ', '***', '   ',
        'some `co*de*` and **bold** and *it*'].join('\n'),
    )
    expect(html.split('\n')).toEqual([
      '<h1 class="md-h1">One</h1>', '<h2 class="md-h2">Two</h2>', '<h3 class="md-h3">Three</h3>', '<p class="md-p">#### Four</p>',
      '<blockquote class="md-quote">quoted</blockquote>', '<div class="md-li">a</div>', '<div class="md-li">b</div>',
      '<div class="md-task"><input type="checkbox" disabled class="md-check"><span>open</span></div>',
      '<div class="md-task"><input type="checkbox" disabled checked class="md-check"><span><s>done</s></span></div>',
      '<hr class="md-hr">', '<hr class="md-hr">', '<div class="md-gap"></div>',
      '<p class="md-p">some <code class="md-code">co*de*</code> and <strong>bold</strong> and <em>it</em></p>',
    ])
  })

  it('collects fenced code as one block, closed or not, with trailing white space removed', () => {
    expect(renderMarkdown('```js\nconst a = 1\n\n```\nafter')).toBe(
      '<pre class="md-pre"><code>const a = 1</code></pre>\n<p class="md-p">after</p>',
    )
    expect(renderMarkdown('text\n```\n# not a heading\n<b>x</b>  \n')).toBe(
      '<p class="md-p">text</p>\n<pre class="md-pre"><code># not a heading\n&lt;b&gt;x&lt;/b&gt;</code></pre>',
    )
  })

  it('renders hostile text inert: no element, attribute or link comes from the input', () => {
    const html = renderMarkdown(
      ['<script>alert(1)</script>', '"><img src=x onerror=alert(1)>', '[click](javascript:alert(1))', '# <svg onload=alert(1)>',
        '- **<iframe src="javascript:x">**', "`'><b>`"].join('\n'),
    )
    const box = document.createElement('div')
    box.innerHTML = html
    expect(box.querySelector('script, img, iframe, svg, a, b')).toBeNull()
    for (const el of box.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) expect(['class', 'type', 'disabled', 'checked']).toContain(attr)
    }
    expect(box.textContent).toContain('<script>alert(1)</script>')
    expect(box.textContent).toContain('[click](javascript:alert(1))')
    expect(html).toContain('&quot;&gt;&lt;img src=x onerror=alert(1)&gt;')
  })
})

describe('JSON preview', () => {
  it('pretty-prints and tokenizes keys, strings, literals and numbers', () => {
    const tokens = tokenizeJson(JSON.stringify({ 'a"b': 'x:', n: -1.5e3, t: true, f: false, z: null, s: 'say "hi" 42' }, null, 2))
    expect(tokens.filter((t) => t.kind !== 'plain')).toEqual([
      { kind: 'key', text: '"a\\"b":' }, { kind: 'string', text: '"x:"' }, { kind: 'key', text: '"n":' }, { kind: 'number', text: '-1500' },
      { kind: 'key', text: '"t":' }, { kind: 'boolean', text: 'true' }, { kind: 'key', text: '"f":' }, { kind: 'boolean', text: 'false' },
      { kind: 'key', text: '"z":' }, { kind: 'null', text: 'null' }, { kind: 'key', text: '"s":' }, { kind: 'string', text: '"say \\"hi\\" 42"' },
    ])
  })

  it('colours escaped tokens; text that does not parse is escaped without colours', () => {
    const { html, valid } = renderJson('{"<img onerror=x>":["</span><script>",1]}')
    expect(valid).toBe(true)
    expect(html).toBe(
      '{\n  <span class="json-key">&quot;&lt;img onerror=x&gt;&quot;:</span> [\n    <span class="json-string">&quot;&lt;/span&gt;&lt;script&gt;&quot;</span>,\n    <span class="json-number">1</span>\n  ]\n}',
    )
    expect(renderJson('{bad <b>')).toEqual({ html: '{bad &lt;b&gt;', valid: false })
  })
})

describe('QuickLookModal', () => {
  const created: string[] = []
  const revoked: string[] = []
  beforeEach(() => {
    created.length = 0
    revoked.length = 0
    let n = 0
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
      const url = `blob:test/${++n}`
      created.push(url)
      return url
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void revoked.push(url))
  })
  afterEach(() => {
    removeFakeShell()
    document.body.innerHTML = ''
  })
  const settle = async () => {
    for (let i = 0; i < 4; i++) {
      await flush()
      await nextTick()
    }
  }
  const file = (name: string, size = 10) => ({ name, path: `/srv/${name}`, size, is_dir: false })

  it('drops late answers of earlier files, revokes each object URL on stepping and closing', async () => {
    const pending: Record<string, (v: unknown) => void> = {}
    installFakeShell({
      sftp_read_file_binary: ({ path }) => new Promise((r) => (pending[path] = r)),
      sftp_read_file_text: ({ path }) => `text of ${path}`,
    })
    const w = mount(QuickLookModal, { props: { show: true, file: file('a.png'), target: 'remote', sessionId: 's1' }, attachTo: document.body })
    await settle()
    await w.setProps({ file: file('b.png') })
    await settle()
    pending['/srv/b.png']!(new Uint8Array([1, 2]))
    await settle()
    pending['/srv/a.png']!(new Uint8Array([3]))
    await settle()
    expect(created).toEqual(['blob:test/1'])
    expect(document.querySelector('[data-quick-look-image]')?.getAttribute('src')).toBe('blob:test/1')

    // An SVG is read as text and shown only through an image of its blob.
    await w.setProps({ file: file('logo.svg') })
    await settle()
    expect(revoked).toEqual(['blob:test/1'])
    expect(document.querySelector('[data-quick-look-image]')?.getAttribute('src')).toBe('blob:test/2')
    expect(document.querySelector('[data-quick-look-body] svg')).toBeNull()

    await w.setProps({ show: false })
    expect(revoked).toEqual(['blob:test/1', 'blob:test/2'])
    w.unmount()
  })

  it('shows the back end\'s limit error and still steps; binary text counts lines; no position for an empty list', async () => {
    installFakeShell({
      sftp_read_file_binary: () => { throw 'File exceeds 25 MB in-memory limit' },
      sftp_read_file_text: () => 'a\nb\u0000c',
    })
    const w = mount(QuickLookModal, {
      props: { show: true, file: file('big.jpg'), target: 'remote', sessionId: 's1', currentIndex: 0, totalCount: 0 },
      attachTo: document.body,
    })
    await settle()
    expect(document.querySelector('[data-quick-look-error]')?.textContent).toContain('File exceeds 25 MB in-memory limit')
    expect(document.querySelector('[data-quick-look-position]')).toBeNull()
    ;(document.querySelector('[data-quick-look-next]') as HTMLElement).click()
    expect(w.emitted('next')).toHaveLength(1)

    await w.setProps({ file: file('blob.bin'), currentIndex: 2, totalCount: 5 })
    await settle()
    expect(document.querySelector('[data-quick-look-binary]')).not.toBeNull()
    expect(document.querySelector('[data-quick-look-meta]')?.textContent).toContain('2 lines')
    expect(document.querySelector('[data-quick-look-position]')?.textContent).toBe('3 of 5')
    w.unmount()
  })

  it('draws only the lines in sight of a long text, also of a Markdown or JSON file too long to render', async () => {
    const long = Array.from({ length: 200_000 }, (_, i) => `line ${i + 1}`).join('\n')
    installFakeShell({ sftp_read_local_file_text: () => long })
    const w = mount(QuickLookModal, { props: { show: true, file: file('big.log'), target: 'local' }, attachTo: document.body })
    await settle()
    const drawn = () => [...document.querySelectorAll('[data-quick-look-code] .flex')].map((r) => r.textContent)
    expect(document.querySelector('[data-quick-look-meta]')?.textContent).toContain('200000 lines')
    expect(drawn().length).toBeLessThan(200)
    expect(drawn()[0]).toBe('1line 1')
    const body = document.querySelector<HTMLElement>('[data-quick-look-body]')!
    body.scrollTop = 150_000 * TEXT_LINE_PX
    body.dispatchEvent(new Event('scroll'))
    await settle()
    expect(drawn().length).toBeLessThan(200)
    expect(drawn()).toContain('150001line 150001')

    for (const name of ['big.md', 'big.json']) {
      await w.setProps({ file: file(name) })
      await settle()
      expect(document.querySelector('[data-quick-look-markdown], [data-quick-look-json]')).toBeNull()
      expect(drawn().length).toBeLessThan(200)
    }
    w.unmount()
  })

  it('keys: arrows step, Enter opens the editor and closes, Space closes', async () => {
    installFakeShell({ sftp_read_local_file_text: () => 'x' })
    const w = mount(QuickLookModal, { props: { show: true, file: file('a.txt'), target: 'local' }, attachTo: document.body })
    await settle()
    // Keys go to the focused control inside the dialog, as the dialog host lets them.
    const key = (k: string, code = '') =>
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, code, bubbles: true, cancelable: true }))
    expect(document.querySelector('[data-quick-look]')?.contains(document.activeElement)).toBe(true)
    key('ArrowLeft')
    key('ArrowDown')
    key('Enter')
    key(' ', 'Space')
    expect(w.emitted('prev')).toHaveLength(1)
    expect(w.emitted('next')).toHaveLength(1)
    expect(w.emitted('open-editor')![0]).toEqual(['local', file('a.txt')])
    expect(w.emitted('update:show')).toEqual([[false], [false]])
    w.unmount()
  })
})
