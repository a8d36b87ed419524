import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SftpSearchModal from '~/components/Sftp/Modals/SftpSearchModal.vue'
import { containingFolder, highlightSegments, newSearchId } from '~/lib/remote-search'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

async function settle() {
  for (let i = 0; i < 5; i++) { await flush(); await nextTick() }
}
const $ = (sel: string) => document.querySelector<HTMLElement>(sel)!
const hits = (n: number) => Array.from({ length: n }, (_, i) => ({ filename: `f${i}.txt`, path: `/var/www/f${i}.txt`, is_dir: false, line_number: null, line_content: null }))

// The back end's search: each call waits until the test releases it; a cancelled id answers
// with what it had found, as the back end does.
function searchShell() {
  const pending: Array<{ query: any; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = []
  const cancelled: string[] = []
  installFakeShell({
    sftp_search_remote: ({ query }) => new Promise((resolve, reject) => pending.push({ query, resolve, reject })),
    sftp_cancel_search: ({ searchId }) => { cancelled.push(searchId); return null },
  })
  return { pending, cancelled }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  removeFakeShell()
  document.body.innerHTML = ''
})

async function typeAndSearch(text: string) {
  const input = $('[data-search-query]') as HTMLInputElement
  input.value = text
  input.dispatchEvent(new Event('input'))
  await settle()
  $('[data-search-go]').click()
  await settle()
}

describe('remote search dialog', () => {
  it('first search: the pane folder, depth 6, names, case-insensitive, at most 200', async () => {
    const be = searchShell()
    const w = mount(SftpSearchModal, { attachTo: document.body, props: { show: true, sessionId: 's1', currentRemotePath: '/var/www' } })
    await settle()
    await typeAndSearch('  *.conf ')
    expect(be.pending[0]!.query).toEqual({
      search_id: expect.stringMatching(/^srch-\d+-[0-9a-z]{1,5}$/), session_id: 's1', base_path: '/var/www', query: '*.conf',
      search_type: 'filename', case_sensitive: false, max_depth: 6, max_results: 200,
    })
    be.pending[0]!.resolve(hits(1))
    await settle()
    expect($('[data-search-count]').textContent).toBe('Found 1 match')
    // A typed folder is trimmed; the listed one is kept as it was.
    const base = $('[data-search-base]') as HTMLInputElement
    base.value = ' /srv '
    base.dispatchEvent(new Event('input'))
    await typeAndSearch('x')
    expect(be.pending[1]!.query.base_path).toBe('/srv')
    w.unmount()
  })

  it('Escape during a search sends one cancel and closes; a stopped call still shows what it found', async () => {
    const be = searchShell()
    const w = mount(SftpSearchModal, { attachTo: document.body, props: { show: true, sessionId: 's1', currentRemotePath: '/' } })
    await settle()
    await typeAndSearch('x')
    $('[data-search-stop]').click()
    await settle()
    be.pending[0]!.resolve(hits(3))
    await settle()
    expect($('[data-search-stopped]').textContent).toContain('Search stopped. Showing 3 matches found before stopping.')
    expect(document.querySelectorAll('[data-search-hit]')).toHaveLength(3)
    await typeAndSearch('y')
    ;(document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await settle()
    expect(be.cancelled).toEqual([be.pending[0]!.query.search_id, be.pending[1]!.query.search_id])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('an older call that returns after a newer search began is dropped', async () => {
    const be = searchShell()
    const w = mount(SftpSearchModal, { attachTo: document.body, props: { show: true, sessionId: 's1', currentRemotePath: '/' } })
    await settle()
    await typeAndSearch('old')
    $('[data-search-stop]').click()
    await settle()
    await typeAndSearch('new')
    be.pending[1]!.resolve(hits(1))
    await settle()
    be.pending[0]!.resolve(hits(5))
    await settle()
    expect(document.querySelectorAll('[data-search-hit]')).toHaveLength(1)
    w.unmount()
  })

  it('a file hit opens the editor and stays; a folder hit navigates and closes; hostile lines stay text', async () => {
    const be = searchShell()
    const w = mount(SftpSearchModal, { attachTo: document.body, props: { show: true, sessionId: 's1', currentRemotePath: '/' } })
    await settle()
    await typeAndSearch('<img')
    be.pending[0]!.resolve([
      { filename: 'a.html', path: '/srv/a.html', is_dir: false, line_number: 3, line_content: '"><img src=x onerror=alert(1)>' },
      { filename: 'd', path: '/srv/d', is_dir: true },
    ])
    await settle()
    const line = $('[data-search-line]')
    expect(line.querySelector('img')).toBeNull()
    expect(line.querySelector('mark')!.textContent).toBe('<img')
    expect(line.textContent).toBe('"><img src=x onerror=alert(1)>')
    $('[data-search-hit="/srv/a.html"]').click()
    await settle()
    expect(w.emitted('openEditor')).toEqual([['/srv/a.html', 'a.html', 3]])
    expect(w.emitted('close')).toBeUndefined()
    $('[data-search-hit="/srv/d"]').click()
    await settle()
    expect(w.emitted('navigateTo')).toEqual([['/srv/d']])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})

describe('search helpers', () => {
  it('highlights the query literally, by case as asked', () => {
    const cases: Array<[string, string, boolean, Array<[string, boolean]>]> = [
      ['x a+b y A+B', 'a+b', false, [['x ', false], ['a+b', true], [' y ', false], ['A+B', true]]],
      ['x a+b y A+B', 'a+b', true, [['x ', false], ['a+b', true], [' y A+B', false]]],
      ['plain', '', false, [['plain', false]]],
      ['a.c abc', '.', false, [['a', false], ['.', true], ['c abc', false]]],
    ]
    for (const [line, q, mc, want] of cases) {
      expect(highlightSegments(line, q, mc).map((s) => [s.text, s.hit])).toEqual(want)
    }
  })

  it('containing folder and ids', () => {
    expect([containingFolder('/etc/nginx/nginx.conf'), containingFolder('/hosts')]).toEqual(['/etc/nginx', '/'])
    expect(newSearchId(1700, () => 0.5)).toBe('srch-1700-i')
    expect(newSearchId(1700, () => 0.123456789)).toMatch(/^srch-1700-[0-9a-z]{5}$/)
  })
})
