import { beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { cdCommand, useFrame } from '~/lib/frame'
import { DEFAULT_KEYMAPS } from '~/lib/keymaps'
import type { SessionRecord } from '~/stores/ssh'

const rec = (id: string, protocol = 'sftp'): SessionRecord => ({ sessionId: id, host: 'h', port: 22, username: 'u', protocol, status: 'connected' })

function setup(sessions: SessionRecord[], active: string | null = sessions[0]?.sessionId ?? null) {
  let clock = 1000
  const ssh = reactive({
    sessions,
    activeSessionId: active as string | null,
    get activeSession() { return this.sessions.find((s: SessionRecord) => s.sessionId === this.activeSessionId) ?? null },
    setActiveSession(id: string) { this.activeSessionId = id },
    disconnect: vi.fn(async (id: string) => { ssh.sessions = ssh.sessions.filter((s) => s.sessionId !== id) }),
  })
  const sftp = { switchSession: vi.fn(), clearSession: vi.fn() }
  const settings = reactive({
    keymaps: { ...DEFAULT_KEYMAPS }, isSettingsModalOpen: false,
    openSettings: vi.fn((tab?: string) => { settings.isSettingsModalOpen = true; settings.tab = tab }), tab: undefined as string | undefined,
    closeSettings: vi.fn(() => { settings.isSettingsModalOpen = false }),
    zoomInTerminal: vi.fn(), zoomOutTerminal: vi.fn(), resetTerminalZoom: vi.fn(),
  })
  const writes: Array<[string, string]> = []
  const frame = useFrame({ ssh, sftp, settings, writeStdin: async (id, d) => writes.push([id, d]), now: () => clock })
  return { frame, ssh, sftp, settings, writes, tick: (ms: number) => (clock += ms) }
}

function key(k: string, o: KeyboardEventInit & { code?: string } = {}, target?: EventTarget) {
  const e = new KeyboardEvent('keydown', { key: k, cancelable: true, bubbles: true, ...o })
  if (target) Object.defineProperty(e, 'target', { value: target })
  return e
}

beforeEach(() => localStorage.clear())

describe('frame', () => {
  it('the repeat guard lets one toggle through within 150 ms', () => {
    const t = setup([rec('a')])
    t.frame.dispatch('toggleView')
    t.tick(100)
    t.frame.dispatch('toggleView')
    expect(t.frame.view.value).toBe('sftp')
    t.tick(150)
    t.frame.dispatch('toggleView')
    expect(t.frame.view.value).toBe('terminal')
    expect(localStorage.getItem('tarnvale_active_tab')).toBe('terminal')
  })

  it('with an FTP session active the terminal cannot be chosen', () => {
    const t = setup([rec('f', 'ftp')])
    t.frame.view.value = 'sftp'
    t.frame.switchToTerminal()
    t.frame.toggleView()
    expect(t.frame.view.value).toBe('sftp')
  })

  it('next and previous wrap; with one session they do nothing', () => {
    const one = setup([rec('a')])
    one.frame.nextSession()
    expect(one.sftp.switchSession).not.toHaveBeenCalled()
    const t = setup([rec('a'), rec('b'), rec('f', 'ftps')])
    t.frame.prevSession()
    expect(t.ssh.activeSessionId).toBe('f')
    expect(t.frame.view.value).toBe('sftp')
    t.frame.nextSession()
    expect(t.ssh.activeSessionId).toBe('a')
    expect(t.sftp.switchSession).toHaveBeenLastCalledWith('a', undefined)
  })

  it('closing a tab clears browser state first and never selects it', async () => {
    const t = setup([rec('a'), rec('b')])
    await t.frame.closeSession('b')
    expect(t.sftp.clearSession).toHaveBeenCalledWith('b')
    expect(t.sftp.clearSession.mock.invocationCallOrder[0]!).toBeLessThan(t.ssh.disconnect.mock.invocationCallOrder[0]!)
    expect(t.sftp.switchSession).not.toHaveBeenCalledWith('b', expect.anything())
    expect(t.ssh.activeSessionId).toBe('a')
  })

  it('open terminal here quotes the path', async () => {
    expect(cdCommand("/srv/it's")).toBe("cd '/srv/it'\\''s'\n")
    const t = setup([rec('a'), rec('b')])
    t.frame.view.value = 'sftp'
    await t.frame.openTerminalHere("/x/it's", 'b')
    expect(t.writes).toEqual([['b', "cd '/x/it'\\''s'\n"]])
    expect([t.ssh.activeSessionId, t.frame.view.value]).toEqual(['b', 'terminal'])
    const none = setup([])
    await none.frame.openTerminalHere('/x')
    expect(none.writes).toEqual([])
  })

  it('keys: settings shortcut works in text fields; other shortcuts do not, except Ctrl+Tab', () => {
    const t = setup([rec('a'), rec('b')])
    const input = document.createElement('input')
    t.frame.view.value = 'sftp'
    t.frame.onKeydown(key('P', { ctrlKey: true, shiftKey: true }, input))
    expect(t.settings.isSettingsModalOpen).toBe(true)
    expect(t.settings.tab).toBe('keymap')
    t.frame.onKeydown(key(',', { ctrlKey: true }, input))
    expect(t.settings.isSettingsModalOpen).toBe(false)
    t.frame.onKeydown(key('2', { altKey: true, code: 'Digit2' }, input))
    t.frame.onKeydown(key('`', { ctrlKey: true }, input))
    expect(t.frame.view.value).toBe('sftp')
    t.frame.onKeydown(key('Tab', { ctrlKey: true }, input))
    expect(t.ssh.activeSessionId).toBe('b')
  })

  it('keys: zoom in the terminal view, file actions left to the browser, ctrl+p suppressed in files', () => {
    const t = setup([rec('a')])
    const zoom = key('=', { ctrlKey: true })
    t.frame.onKeydown(zoom)
    expect(t.settings.zoomInTerminal).toHaveBeenCalled()
    expect(zoom.defaultPrevented).toBe(true)
    t.frame.view.value = 'sftp'
    const f5 = key('F5')
    t.frame.onKeydown(f5)
    expect(f5.defaultPrevented).toBe(false)
    const print = key('p', { ctrlKey: true })
    t.frame.onKeydown(print)
    expect(print.defaultPrevented).toBe(true)
    t.frame.connectionManagerOpen.value = true
    t.frame.onKeydown(key('1', { altKey: true, code: 'Digit1' }))
    t.frame.onTerminalAction('switchToTerminal')
    expect(t.frame.view.value).toBe('sftp')
  })

  it('restores the saved view unless the active session is FTP', () => {
    localStorage.setItem('tarnvale_active_tab', 'sftp')
    const t = setup([rec('a')])
    t.frame.restoreView()
    expect(t.frame.view.value).toBe('sftp')
    localStorage.setItem('tarnvale_active_tab', 'terminal')
    const f = setup([rec('f', 'ftp')])
    f.frame.restoreView()
    expect(f.frame.view.value).toBe('sftp')
  })
})
