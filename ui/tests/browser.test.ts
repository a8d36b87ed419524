import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import DialogFrame from '~/components/DialogFrame.vue'
import SftpBrowser from '~/components/Sftp/SftpBrowser.vue'
import { useSftpStore } from '~/stores/sftp'
import { useSshStore } from '~/stores/ssh'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const entry = (dir: string, name: string, isDir = false) => ({
  name, path: `${dir}/${name}`, is_dir: isDir, is_symlink: false, size: 10, modified: 1_700_000_000, permissions: isDir ? 0o755 : 0o644,
})
const HOME = '/home/u'
const REMOTE: Record<string, ReturnType<typeof entry>[]> = {
  [HOME]: [entry(HOME, 'docs', true), entry(HOME, 'a.txt'), entry(HOME, 'b.txt'), entry(HOME, 'c.log')],
  [`${HOME}/docs`]: [entry(`${HOME}/docs`, 'sub', true), entry(`${HOME}/docs`, 'x.md')],
  [`${HOME}/docs/sub`]: [],
}
const LOCAL = { '/l': [entry('/l', 'one.txt'), entry('/l', 'two.txt')] } as Record<string, ReturnType<typeof entry>[]>

let fake: ReturnType<typeof installFakeShell>
const mounted: VueWrapper[] = []

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  fake = installFakeShell({
    // The session's first folder is asked for as "." and answered with its canonical path.
    sftp_list_remote: ({ path }) => {
      const p = path === '.' ? HOME : path
      if (!REMOTE[p]) throw `No such file: ${p}`
      return [p, REMOTE[p]]
    },
    sftp_list_local: ({ dirPath }) => [dirPath ?? '/l', LOCAL[dirPath ?? '/l'] ?? []],
    sftp_get_default_local_path: () => '/l',
    sftp_get_git_status: () => ({ is_repo: false }),
    sftp_get_remote_git_status: () => ({ is_repo: false }),
    sftp_ping: () => true,
  })
  setActivePinia(createPinia())
  useSshStore().sessions.push({ sessionId: 's1', host: 'h', port: 22, username: 'u', protocol: 'sftp', status: 'connected' } as never)
})
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  removeFakeShell()
})

async function settle() {
  for (let i = 0; i < 4; i++) {
    await flushPromises()
    await nextTick()
  }
}

async function mountBrowser() {
  const w = mount(SftpBrowser, { props: { sessionId: 's1', active: true }, attachTo: document.body })
  mounted.push(w)
  await settle()
  const pane = (side: 'left' | 'right') => w.find(`[data-pane="${side}"]`)
  const button = (side: 'left' | 'right', title: string) => pane(side).find(`button[title^="${title}"]`)
  const row = (side: 'left' | 'right', name: string) => pane(side).find(`tr[data-path$="/${name}"]`)
  return { w, sftp: useSftpStore(), pane, button, row }
}

function key(target: EventTarget, k: string, init: KeyboardEventInit = {}) {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init })
  target.dispatchEvent(ev)
  return ev
}

// Mounting the whole browser is slow on a loaded machine: a wider cap than the default 5 s.
describe('SftpBrowser', { timeout: 30_000 }, () => {
  it('history: the first folder is one entry; Back and Forward moves are not recorded', async () => {
    const { sftp, button, row } = await mountBrowser()
    expect(sftp.remotePath).toBe(HOME)
    const back = () => button('right', 'Go back').attributes('disabled') === undefined
    const forward = () => button('right', 'Go forward').attributes('disabled') === undefined
    expect([back(), forward()]).toEqual([false, false])

    await row('right', 'docs').trigger('dblclick')
    await settle()
    expect(sftp.remotePath).toBe(`${HOME}/docs`)
    expect([back(), forward()]).toEqual([true, false])

    await button('right', 'Go back').trigger('click')
    await settle()
    expect(sftp.remotePath).toBe(HOME)
    expect([back(), forward()]).toEqual([false, true])
    await button('right', 'Go forward').trigger('click')
    await settle()
    expect(sftp.remotePath).toBe(`${HOME}/docs`)
    expect([back(), forward()]).toEqual([true, false])

    // Two steps back and two forward again walk the same three folders.
    await row('right', 'sub').trigger('dblclick')
    await settle()
    const walk: string[] = []
    for (const t of ['Go back', 'Go back', 'Go forward', 'Go forward']) {
      await button('right', t).trigger('click')
      await settle()
      walk.push(sftp.remotePath.slice(HOME.length) || '~')
    }
    expect(walk).toEqual(['/docs', '~', '/docs', '/docs/sub'])
    expect([back(), forward()]).toEqual([true, false])
  })

  it('a filter drops hidden rows from the selection; the toolbar transfers what is shown', async () => {
    const { w, sftp, pane, button, row } = await mountBrowser()
    const download = vi.spyOn(sftp, 'startBatchDownload').mockResolvedValue(undefined as never)
    await row('right', 'a.txt').trigger('click')
    await row('right', 'b.txt').trigger('click', { ctrlKey: true })
    await row('right', 'c.log').trigger('click', { ctrlKey: true })
    expect(row('right', 'c.log').attributes('aria-selected')).toBe('true')
    expect(button('right', 'Download 3 selected').exists()).toBe(true)

    await button('right', 'Filter remote files').trigger('click')
    await pane('right').find('[data-filter-input]').setValue('txt')
    await settle()
    expect(row('right', 'c.log').exists()).toBe(false)
    await button('right', 'Download 2 selected').trigger('click')
    await settle()
    expect(download).toHaveBeenCalledTimes(1)
    expect(download.mock.calls[0]![1].map((e: { name: string }) => e.name)).toEqual(['a.txt', 'b.txt'])

    // Clearing the filter does not bring the dropped row back into the selection.
    await pane('right').find('[data-filter-input]').setValue('')
    await settle()
    expect(row('right', 'c.log').attributes('aria-selected')).toBe('false')
    expect(w.find('[data-pane="right"] [data-pane-count]').text()).toContain('2 of 4 items')
  })

  it('no key reaches the panes while a dialog is open', async () => {
    const { sftp, pane, row } = await mountBrowser()
    const show = ref(true)
    const dlg = mount(
      defineComponent({ render: () => h(DialogFrame, { show: show.value, title: 'Dialog', onClose: () => (show.value = false) }, () => h('input', { id: 'dlg-input' })) }),
      { attachTo: document.body },
    )
    mounted.push(dlg)
    await settle()
    const input = document.getElementById('dlg-input')!
    expect(document.activeElement).toBe(input)
    expect(pane('right').classes()).toContain('pane--active')
    for (const k of ['Tab', 'd', 'Enter', 'Backspace', 'ArrowDown']) key(input, k)
    key(document.body, 'Backspace')
    key(document.body, 'a', { ctrlKey: true })
    await settle()
    expect(pane('right').classes()).toContain('pane--active')
    expect(sftp.remotePath).toBe(HOME)
    expect(pane('right').findAll('tr[aria-selected="true"]')).toHaveLength(0)

    show.value = false
    await settle()
    key(document.body, 'd')
    await settle()
    expect(row('right', 'docs').attributes('aria-selected')).toBe('true')
  })

  it('Tab moves the focus on a control and switches the panes from a pane list', async () => {
    const { pane, button } = await mountBrowser()
    const refresh = button('right', 'Refresh').element as HTMLButtonElement
    refresh.focus()
    expect(key(refresh, 'Tab').defaultPrevented).toBe(false)
    expect(key(refresh, 'Enter').defaultPrevented).toBe(false)
    expect(pane('right').classes()).toContain('pane--active')

    const list = pane('right').find('[data-pane-list]').element as HTMLElement
    list.focus()
    expect(key(list, 'Tab').defaultPrevented).toBe(true)
    await settle()
    expect(pane('left').classes()).toContain('pane--active')
    expect(document.activeElement).toBe(pane('left').find('[data-pane-list]').element)
  })

  it('search: a file hit opens the editor over the results, which stay; a folder hit moves the pane and closes', async () => {
    fake.handlers.sftp_search_remote = () => [
      { filename: 'x.md', path: `${HOME}/docs/x.md`, is_dir: false, line_number: 7, line_content: 'needle', size: null },
      { filename: 'sub', path: `${HOME}/docs/sub`, is_dir: true, line_number: null, line_content: null, size: 0 },
    ]
    fake.handlers.sftp_read_file_text = () => 'line\n'.repeat(20)
    const { sftp } = await mountBrowser()
    key(document.body, 'F', { ctrlKey: true, shiftKey: true })
    await settle()
    const input = document.querySelector<HTMLInputElement>('[data-search-query]')!
    input.value = 'needle'
    input.dispatchEvent(new Event('input'))
    await settle()
    document.querySelector<HTMLElement>('[data-search-go]')!.click()
    await settle()
    document.querySelector<HTMLElement>(`[data-search-hit="${HOME}/docs/x.md"]`)!.click()
    await settle()
    expect(fake.calls.find((c) => c.cmd === 'sftp_read_file_text')?.args).toMatchObject({ sessionId: 's1', path: `${HOME}/docs/x.md` })
    expect(document.querySelector('[data-file-editor]')).not.toBeNull()
    expect(document.querySelectorAll('[data-search-hit]')).toHaveLength(2)

    document.querySelector<HTMLElement>('[data-search-hit$="/sub"]')!.click()
    await settle()
    expect(sftp.remotePath).toBe(`${HOME}/docs/sub`)
    expect(document.querySelector('[data-search-modal]')).toBeNull()
  })

  it('a session shown again returns to the folder the user left, not its default folder', async () => {
    const { sftp, row } = await mountBrowser()
    await row('right', 'docs').trigger('dblclick')
    await settle()
    await sftp.switchSession('s2', '/srv')
    await sftp.switchSession('s1', '/default')
    await settle()
    expect(sftp.remotePath).toBe(`${HOME}/docs`)
    expect(fake.calls.some((c) => c.cmd === 'sftp_list_remote' && c.args.path === '/default')).toBe(false)
  })
})
