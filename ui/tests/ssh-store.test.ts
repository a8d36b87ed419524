import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialPtySize, useSshStore, withoutSecrets } from '~/stores/ssh'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

function fresh() {
  setActivePinia(createPinia())
  return useSshStore()
}

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(removeFakeShell)

describe('ssh store', () => {
  it.each([
    [{ innerWidth: 1440, innerHeight: 900 }, { cols: 172, rows: 43 }],
    [{ innerWidth: 500, innerHeight: 400 }, { cols: 80, rows: 24 }],
    [null, { cols: 120, rows: 36 }],
  ])('PTY size for %o', (win, want) => {
    expect(initialPtySize(win as any)).toEqual(want)
  })

  it('connect shows a placeholder, then takes the id; the window decides the PTY size', async () => {
    let release!: (v: string) => void
    const fake = installFakeShell({ ssh_connect: () => new Promise((r) => (release = r)) })
    Object.assign(window, { innerWidth: 1440, innerHeight: 900 })
    const s = fresh()
    const p = s.connect({ host: 'h', port: 22, username: 'u', auth: { type: 'Password', value: 'pw' } }, '/srv')
    expect(s.sessions).toEqual([expect.objectContaining({ sessionId: expect.stringMatching(/^temp-\d+$/), status: 'connecting', protocol: 'sftp' })])
    expect(fake.calls[0]!.args.config).toEqual({ host: 'h', port: 22, username: 'u', auth: { type: 'Password', value: 'pw' }, cols: 172, rows: 43, term: 'xterm-256color' })
    release('sid-1')
    expect(await p).toBe('sid-1')
    expect(s.sessions[0]).toMatchObject({ sessionId: 'sid-1', status: 'connected', defaultRemotePath: '/srv' })
    expect(s.activeSessionId).toBe('sid-1')
    expect(localStorage.getItem('tarnvale_active_session_id')).toBe('sid-1')
  })

  it.each([
    ['Authentication failed: invalid password', 'Authentication failed: invalid password'],
    [new Error('boom'), 'boom'],
    [{}, 'Connection failed'],
  ])('connect failure %o removes the tab and rejects with %s', async (err, text) => {
    installFakeShell({ ssh_connect: () => Promise.reject(err) })
    const s = fresh()
    await expect(s.connect({ host: 'h', port: 22, username: 'u', auth: { type: 'Agent' } })).rejects.toThrow(text)
    expect(s.sessions).toEqual([])
  })

  it('closing a tab while it connects closes what the back end opened', async () => {
    let release!: (v: string) => void
    const fake = installFakeShell({ ssh_connect: () => new Promise((r) => (release = r)), ssh_disconnect: () => null })
    const s = fresh()
    const p = s.connect({ host: 'h', port: 22, username: 'u', auth: { type: 'Agent' } })
    await s.disconnect(s.sessions[0]!.sessionId)
    release('late-id')
    await expect(p).rejects.toThrow('Connection cancelled: its tab was closed')
    expect(fake.calls.at(-1)).toEqual({ cmd: 'ssh_disconnect', args: { sessionId: 'late-id' } })
    expect([s.sessions, s.activeSessionId, s.lastConnectConfig('late-id')]).toEqual([[], null, undefined])
  })

  it('connectFtp: protocol, null password, explicit allowInvalidCerts, fallback text', async () => {
    const fake = installFakeShell({ ftp_connect: () => 'ftp-1' })
    const s = fresh()
    await s.connectFtp({ host: 'f', port: 21, username: 'a', password: '', secure: true })
    expect(fake.calls[0]!.args).toEqual({ host: 'f', port: 21, username: 'a', password: null, secure: true, allowInvalidCerts: false })
    expect(s.sessions[0]).toMatchObject({ protocol: 'ftps', allowInvalidCerts: false, status: 'connected' })
    fake.handlers.ftp_connect = () => Promise.reject({})
    await expect(s.connectFtp({ host: 'f', port: 21, username: 'a', secure: false })).rejects.toThrow('FTP Connection failed')
  })

  it('the session-storage mirror never holds secrets', async () => {
    let n = 0
    installFakeShell({ ssh_connect: () => `s${++n}`, ftp_connect: () => 'ftp-x' })
    const s = fresh()
    await s.connect({ host: 'a', port: 22, username: 'u', auth: { type: 'Password', value: 'secret1' } })
    await s.connect({ host: 'b', port: 22, username: 'u', auth: { type: 'KeyFile', value: { path: '/k', passphrase: 'secret2' } } })
    await s.connect({ host: 'c', port: 22, username: 'u', auth: { type: 'Agent' } })
    await s.connectFtp({ host: 'd', port: 21, username: 'u', password: 'secret3', secure: false })
    const raw = sessionStorage.getItem('tarnvale_last_connect_configs')!
    expect(raw).not.toMatch(/secret/)
    const m = JSON.parse(raw)
    expect(m.s1.auth).toEqual({ type: 'Password', value: '' })
    expect(m.s2.auth).toEqual({ type: 'KeyFile', value: { path: '/k' } })
    expect(m.s3.auth).toEqual({ type: 'Agent' })
    expect('password' in m['ftp-x']).toBe(false)
    expect(s.lastConnectConfig('s1')).toMatchObject({ auth: { value: 'secret1' } })
    expect(withoutSecrets({ host: 'x', port: 1, username: 'u', secure: true, password: 'p' })).toEqual({ host: 'x', port: 1, username: 'u', secure: true })
  })

  it('disconnecting the active one of three activates the first remaining; a failed disconnect still removes', async () => {
    let n = 0
    const fake = installFakeShell({ ssh_connect: () => `s${++n}`, ssh_disconnect: () => null })
    const s = fresh()
    for (const h of ['a', 'b', 'c']) await s.connect({ host: h, port: 22, username: 'u', auth: { type: 'Agent' } })
    s.setActiveSession('s2')
    await s.disconnect('s2')
    expect(s.sessions.map((x) => x.sessionId)).toEqual(['s1', 's3'])
    expect(s.activeSessionId).toBe('s1')
    fake.handlers.ssh_disconnect = () => Promise.reject('gone')
    await s.disconnect('s1')
    await s.disconnect('s3')
    expect(s.sessions).toEqual([])
    expect(s.activeSessionId).toBeNull()
    expect(localStorage.getItem('tarnvale_active_session_id')).toBeNull()
    expect(console.error).toHaveBeenCalledWith('Error during disconnect:', 'gone')
    expect(JSON.parse(sessionStorage.getItem('tarnvale_last_connect_configs')!)).toEqual({})
  })

  it('reconnect opens a new tab at the end, drops the old one; without a config it fails untouched', async () => {
    let n = 0
    installFakeShell({ ssh_connect: () => `s${++n}`, ftp_connect: () => `ftp-${++n}`, ssh_disconnect: () => null })
    const s = fresh()
    await s.connect({ host: 'a', port: 22, username: 'u', auth: { type: 'Agent' } }, '/home')
    await s.connectFtp({ host: 'b', port: 21, username: 'u', secure: true, allowInvalidCerts: true })
    const id = await s.reconnect('s1')
    expect(s.sessions.map((x) => x.sessionId)).toEqual(['ftp-2', id])
    expect(s.sessions[1]!.defaultRemotePath).toBe('/home')
    expect(s.activeSessionId).toBe(id)
    const fid = await s.reconnect('ftp-2')
    expect(s.sessions.find((x) => x.sessionId === fid)).toMatchObject({ protocol: 'ftps', allowInvalidCerts: true })
    await expect(s.reconnect('nope')).rejects.toThrow('No connection config available to reconnect')
    expect(s.sessions).toHaveLength(2)
  })

  it('a reconnect or a new connect of the same profile takes over an ended session; another profile does not', async () => {
    let n = 0
    installFakeShell({ ssh_connect: () => `sid-${++n}`, ftp_connect: () => `ftp-${++n}`, ssh_disconnect: () => null })
    const s = fresh()
    const key = { host: 'h', port: 2222, username: 'u', auth: { type: 'Agent' } } as const
    const a = await s.connect(key)
    const b = await s.reconnect(a)
    expect([s.resolveSession(a), s.resolveSession(b)]).toEqual([b, b])
    // The server ends b: the user is told, with whom and why; the tab closes.
    s.noteClosedByServer(b)
    s.noteClosedByServer(b)
    expect(s.closedNotices.map((x) => x.message)).toEqual(['Connection to sftp://u@h:2222 closed: the server ended the session or the connection was lost.'])
    await s.disconnect(b)
    expect([s.resolveSession(a), s.resolveSession(b)]).toEqual([null, null])
    await s.connect({ ...key, port: 22 })
    await s.connectFtp({ host: 'h', port: 2222, username: 'u', secure: false })
    expect(s.resolveSession(b)).toBeNull()
    const c = await s.connect(key)
    expect([s.resolveSession(a), s.resolveSession(b)]).toEqual([c, c])
    expect(s.closedNotices).toEqual([])
  })

  it('restore keeps the saved active id when listed, else the first; none clears; failure keeps state', async () => {
    const list = [
      { session_id: 'x', host: 'h1', port: 22, username: 'u', protocol: 'sftp' },
      { session_id: 'ftp-y', host: 'h2', port: 21, username: 'u', protocol: '' },
    ]
    const fake = installFakeShell({ ssh_list_sessions: () => list })
    localStorage.setItem('tarnvale_active_session_id', 'ftp-y')
    const s = fresh()
    await s.restoreSessions()
    expect(s.sessions.map((x) => [x.sessionId, x.status, x.protocol])).toEqual([['x', 'connected', 'sftp'], ['ftp-y', 'connected', 'sftp']])
    expect(s.activeSessionId).toBe('ftp-y')
    localStorage.setItem('tarnvale_active_session_id', 'gone')
    await s.restoreSessions()
    expect(s.activeSessionId).toBe('x')
    expect(localStorage.getItem('tarnvale_active_session_id')).toBe('x')
    fake.handlers.ssh_list_sessions = () => Promise.reject('down')
    await s.restoreSessions()
    expect(s.sessions).toHaveLength(2)
    fake.handlers.ssh_list_sessions = () => []
    await s.restoreSessions()
    expect([s.sessions, s.activeSessionId, localStorage.getItem('tarnvale_active_session_id')]).toEqual([[], null, null])
  })
})
