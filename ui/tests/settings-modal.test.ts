import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SettingsModal from '~/components/SettingsModal.vue'
import { fontChoices, fontIsMonospace, fontValueFor } from '~/lib/settings-view'
import { TERMINAL_FONT_OPTIONS, useSettingsStore } from '~/stores/settings'
import { useDirWatcherStore } from '~/stores/dirWatcher'
import { useSftpStore } from '~/stores/sftp'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

const fonts = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `Font ${i}`, is_monospace: i % 2 === 0 }))
let systemFonts = fonts(3)

beforeEach(() => {
  localStorage.clear()
  systemFonts = fonts(3)
  installFakeShell({
    get_system_fonts: () => systemFonts,
    vault_load_file: () => null,
    keychain_list_profiles: () => [],
  })
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => removeFakeShell())

async function settle() {
  for (let i = 0; i < 5; i++) { await flush(); await nextTick() }
}

async function open(tab: string): Promise<VueWrapper> {
  const w = mount(SettingsModal, { attachTo: document.body, props: { initialTab: tab } })
  await settle()
  return w
}

// Every control lives in the document body (the dialog frame), so look it up there.
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!

function setInput(sel: string, value: string, event = 'input') {
  const el = $<HTMLInputElement>(sel)
  el.value = value
  el.dispatchEvent(new Event(event))
}

describe('settings dialog controls write their store keys', () => {
  const table: Array<[string, string, () => void, string, string]> = [
    ['appearance', 'ui text size', () => setInput('[data-ui-font-size]', '16'), 'tarnvale_ui_font_size', '16'],
    ['appearance', 'terminal font size', () => setInput('[data-terminal-font-size]', '18'), 'tarnvale_terminal_font_size', '18'],
    ['appearance', 'terminal line height', () => setInput('[data-terminal-line-height]', '1.4'), 'tarnvale_terminal_line_height', '1.4'],
    ['appearance', 'browser font size', () => setInput('[data-browser-font-size]', '15'), 'tarnvale_browser_font_size', '15'],
    ['appearance', 'editor font size', () => setInput('[data-editor-font-size]', '17'), 'tarnvale_editor_font_size', '17'],
    ['appearance', 'vim toggle', () => $('[data-vim-toggle]').click(), 'tarnvale_editor_vim_mode', 'false'],
    ['appearance', 'terminal font from the system list', () => setInput('[data-font-choice="terminal"] [data-font-select]', 'Font 2', 'change'), 'tarnvale_terminal_font', 'Font, monospace'.replace('Font', '"Font 2"')],
    ['transfers', 'ftp mode', () => setInput('[data-ftp-mode]', 'binary', 'change'), 'tarnvale_ftp_transfer_mode', 'binary'],
    ['transfers', 'ignore switch', () => $('[data-ignore-switch]').click(), 'tarnvale_enable_transfer_ignore', 'true'],
    ['developer', 'external editor', () => $('[data-editor-choice="code"]').click(), 'tarnvale_external_editor', 'code'],
    ['keymap', 'keymap preset', () => $('[data-keymap-preset="function"]').click(), 'tarnvale_keymaps', ''],
  ]
  it.each(table)('%s: %s', async (tab, _what, act, key, stored) => {
    const w = await open(tab)
    act()
    await settle()
    if (key === 'tarnvale_keymaps') expect(JSON.parse(localStorage.getItem(key)!).toggleView).toBe('F4')
    else expect(localStorage.getItem(key)).toBe(stored)
    w.unmount()
  })

  it('transfers: concurrency, conflict policy and auto-remove reach the queue store', async () => {
    const w = await open('transfers')
    const sftp = useSftpStore()
    setInput('[data-max-transfers]', '2')
    setInput('[data-conflict-policy]', 'skip', 'change')
    $('[data-auto-remove]').click()
    await settle()
    expect([sftp.maxSimultaneousTransfers, sftp.conflictPolicy, sftp.autoRemoveSuccessful]).toEqual([2, 'skip', true])
    expect($('[data-max-transfers-text]').textContent).toBe('2 connections')
    setInput('[data-max-transfers]', '1')
    await settle()
    expect($('[data-max-transfers-text]').textContent).toBe('1 connection')
    w.unmount()
  })

  it('ignore patterns: duplicate line, presets until none are left', async () => {
    const settings = useSettingsStore()
    settings.enableTransferIgnoreFilter = true
    const w = await open('transfers')
    setInput('[data-ignore-input]', '.git')
    await settle()
    $('[data-ignore-add]').click()
    await settle()
    expect($('[data-ignore-duplicate]').textContent).toBe('Pattern ".git" is already in the list.')
    expect($<HTMLInputElement>('[data-ignore-input]').value).toBe('.git')
    while (document.querySelector('[data-preset]')) {
      $('[data-preset]').click()
      await settle()
    }
    expect($('[data-presets-done]').textContent).toBe('All common presets are currently active.')
    w.unmount()
  })
})

describe('settings window', () => {
  it('reopens on the tab last shown; Escape closes, but not while a shortcut is recorded', async () => {
    const settings = useSettingsStore()
    expect(settings.settingsModalTab).toBe('transfers')
    const w = await open(settings.settingsModalTab)
    $('[data-settings-tab="appearance"]').click()
    await settle()
    expect(settings.settingsModalTab).toBe('appearance')
    $('[data-settings-tab="keymap"]').click()
    await settle()
    $('[data-keymap-row="refresh"] [data-keymap-edit]').click()
    await settle()
    // Keys go to the focused element, as a user's would.
    const key = (init: KeyboardEventInit) => (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))
    key({ key: 'Shift', shiftKey: true })
    await settle()
    expect($('[data-recording]').textContent).toContain('Shift+...')
    key({ key: 'Escape' })
    await settle()
    expect(w.emitted('close')).toBeUndefined()
    expect(settings.keymaps.refresh).toBe('F5')
    $('[data-keymap-row="refresh"] [data-keymap-edit]').click()
    await settle()
    key({ key: 'F5', code: 'F5', shiftKey: true })
    await settle()
    expect(settings.keymaps.refresh).toBe('Shift+F5')
    expect(document.querySelector('[data-keymap-clash]')).toBeNull()
    $('[data-keymap-row="newFolder"] [data-keymap-edit]').click()
    await settle()
    key({ key: 'F5', code: 'F5', shiftKey: true })
    await settle()
    expect($('[data-keymap-clash]').textContent).toContain('Shift+F5 is also assigned to "Refresh Directory Listing (F5)".')
    key({ key: 'Escape' })
    await settle()
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('records shortcuts holding Tab (the dialog keeps Tab for the focus only while nothing records)', async () => {
    const settings = useSettingsStore()
    const w = await open('keymap')
    const key = (init: KeyboardEventInit) => (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))
    for (const [init, want] of [
      [{ key: 'Tab', code: 'Tab', altKey: true }, 'Alt+Tab'],
      [{ key: 'Tab', code: 'Tab' }, 'Tab'],
      [{ key: 'Tab', code: 'Tab', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+Tab'],
    ] as const) {
      $('[data-keymap-row="toggleView"] [data-keymap-edit]').click()
      await settle()
      key({ key: 'Alt', altKey: true })
      await settle()
      key(init)
      await settle()
      expect(settings.keymaps.toggleView).toBe(want)
      expect(document.querySelector('[data-recording]')).toBeNull()
    }
    // Recording over, Tab moves the focus inside the dialog again and records nothing.
    const before = { ...settings.keymaps }
    key({ key: 'Tab', code: 'Tab' })
    await settle()
    expect(settings.keymaps).toEqual(before)
    expect($('[data-settings-modal]').contains(document.activeElement)).toBe(true)
    w.unmount()
  })

  it('each tab keeps its own scroll position', async () => {
    const w = await open('keymap')
    const body = () => $('[data-settings-section]')
    body().scrollTop = 300
    $('[data-settings-tab="transfers"]').click()
    await settle()
    expect(body().scrollTop).toBe(0)
    body().scrollTop = 120
    $('[data-settings-tab="keymap"]').click()
    await settle()
    expect(body().scrollTop).toBe(300)
    $('[data-settings-tab="transfers"]').click()
    await settle()
    expect(body().scrollTop).toBe(120)
    w.unmount()
  })

  it('the font list names the stored family without its quotes', async () => {
    const settings = useSettingsStore()
    settings.terminalFontFamily = '"Fira Code", ui-monospace, monospace'
    const w = await open('appearance')
    const first = $<HTMLSelectElement>('[data-font-choice="terminal"] [data-font-select]').options[0]!
    expect(first.textContent).toBe('Fira Code')
    w.unmount()
  })

  it('developer tab: the empty note, then a paused pairing offers Resume', async () => {
    let w = await open('developer')
    expect($('[data-pairings-empty]').textContent).toContain('No folder pairings active.')
    w.unmount()
    const watchers = useDirWatcherStore()
    watchers.pairings = [{
      id: 'w1', session_id: 's1', local_dir: '/home/me/site', remote_dir: '/srv/site', enabled: false, ignore_patterns: [],
      last_sync_time: null, last_synced_file: null, status: 'paused', error: null, files_uploaded: 4,
    } as any]
    w = await open('developer')
    expect($('[data-pairing="w1"]').textContent).toContain('Status: paused • 4 files synced')
    expect($('[data-pairing="w1"]').textContent).toContain('Resume')
    w.unmount()
  })

  it('the font search shows above 15 system fonts only', async () => {
    systemFonts = fonts(15)
    let w = await open('appearance')
    expect(document.querySelector('[data-font-search]')).toBeNull()
    w.unmount()
    setActivePinia(createPinia())
    systemFonts = fonts(20)
    w = await open('appearance')
    expect(document.querySelector('[data-font-search]')).not.toBeNull()
    w.unmount()
  })
})

describe('font choices', () => {
  const sys = [
    { name: 'Fira Code', is_monospace: true },
    { name: 'Cantarell', is_monospace: false },
    { name: 'DejaVu Serif', is_monospace: false },
  ]
  it('stores quoted names with the generic family and groups the system list', () => {
    expect(fontValueFor('Fira Code', fontIsMonospace('Fira Code', sys, 'terminal'))).toBe('"Fira Code", monospace')
    expect(fontValueFor('Cantarell', fontIsMonospace('Cantarell', sys, 'browser'))).toBe('Cantarell, sans-serif')
    expect([fontIsMonospace('Nope', sys, 'terminal'), fontIsMonospace('Nope', sys, 'browser')]).toEqual([true, false])
    const browser = fontChoices('browser', 'Cantarell, sans-serif', sys, '', [])
    expect(browser).toEqual({
      current: null,
      builtIns: [],
      groups: [
        { label: 'Recommended UI Fonts (1)', names: ['Cantarell'] },
        { label: 'Monospace Fonts (1)', names: ['Fira Code'] },
        { label: 'All Other Fonts (1)', names: ['DejaVu Serif'] },
      ],
    })
    const term = fontChoices('terminal', "'Hack Nerd', monospace", sys, 'fira', [])
    expect(term.current).toBe('Hack Nerd')
    expect(term.groups).toEqual([{ label: 'Monospace & Coding Fonts (1)', names: ['Fira Code'] }])
  })

  it('with no system fonts offers the built-in choices by their first family', () => {
    const c = fontChoices('terminal', TERMINAL_FONT_OPTIONS[0].value, [], '', TERMINAL_FONT_OPTIONS)
    const cascadia = c.builtIns.find((b) => b.label === 'Cascadia Code / Consolas')!
    expect(fontValueFor(cascadia.name, fontIsMonospace(cascadia.name, [], 'terminal'))).toBe('"Cascadia Code", monospace')
  })
})
