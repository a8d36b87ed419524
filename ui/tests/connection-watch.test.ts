import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { isAuthFailure, useConnectionWatch, type ConnectionWatchDeps } from '~/composables/useConnectionWatch'

function setup(over: Partial<ConnectionWatchDeps> = {}) {
  const log: string[] = []
  const state = { session: 's1' as string | null, alive: [] as boolean[], reconnect: [] as Array<string | Error> }
  const w = useConnectionWatch({
    sessionId: () => state.session,
    remotePath: () => '/srv/app',
    probe: async (id) => {
      log.push(`probe ${id}`)
      const a = state.alive.shift()
      if (a === undefined) throw new Error('no answer')
      return a
    },
    reconnect: async (id) => {
      log.push(`reconnect ${id}`)
      const r = state.reconnect.shift() ?? 's2'
      if (r instanceof Error) throw r
      return r
    },
    clearSession: (id) => void log.push(`clear ${id}`),
    switchSession: (id) => void log.push(`switch ${id}`),
    fetchRemoteDir: (id, p) => void log.push(`list ${id} ${p}`),
    now: () => Date.now(),
    ...over,
  })
  return { w, log, state }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('connection watch', () => {
  it('a failing tick probes again after 1.5 s, counts down from 5 and reconnects to the folder shown before', async () => {
    const t = setup()
    t.w.start()
    t.state.alive = [false, false]
    await vi.advanceTimersByTimeAsync(25_000)
    expect(t.log).toEqual(['probe s1'])
    await vi.advanceTimersByTimeAsync(1_500)
    expect([t.log, t.w.bannerShown.value, t.w.countdown.value]).toEqual([['probe s1', 'probe s1'], true, 5])
    await vi.advanceTimersByTimeAsync(3_000)
    expect(t.w.countdown.value).toBe(2)
    await vi.advanceTimersByTimeAsync(2_000)
    expect(t.log.slice(2)).toEqual(['reconnect s1', 'clear s1', 'switch s2', 'list s2 /srv/app'])
    expect([t.w.bannerShown.value, t.w.reconnecting.value]).toEqual([false, false])
    t.w.stop()
  })

  it('a late tick (after a sleep) probes twice even when the first succeeds; the banner needs the second to fail', async () => {
    const t = setup()
    t.w.start()
    vi.setSystemTime(Date.now() + 20_000) // the next tick arrives 45 s after the start
    t.state.alive = [true, true]
    await vi.advanceTimersByTimeAsync(25_000 + 1_500)
    expect([t.log, t.w.bannerShown.value]).toEqual([['probe s1', 'probe s1'], false])
    t.state.alive = [true]
    await vi.advanceTimersByTimeAsync(25_000)
    expect(t.log).toHaveLength(3)
    t.w.stop()
  })

  it('dismiss at 3 hides the banner; the next failing tick shows it again at 5; ticks during a reconnection do not probe', async () => {
    let release!: (id: string) => void
    const t = setup({ reconnect: () => new Promise((r) => (release = r)) })
    t.w.start()
    t.state.alive = [false, false]
    await vi.advanceTimersByTimeAsync(26_500)
    await vi.advanceTimersByTimeAsync(2_000)
    expect(t.w.countdown.value).toBe(3)
    t.w.dismiss()
    expect(t.w.bannerShown.value).toBe(false)
    t.state.alive = [false, false]
    await vi.advanceTimersByTimeAsync(23_000) // the tick at 50 s and its second probe
    expect([t.w.bannerShown.value, t.w.countdown.value]).toEqual([true, 5])
    void t.w.reconnectNow()
    const probes = t.log.filter((l) => l.startsWith('probe')).length
    await vi.advanceTimersByTimeAsync(50_000)
    expect(t.log.filter((l) => l.startsWith('probe')).length).toBe(probes)
    release('s1')
    await vi.advanceTimersByTimeAsync(0)
    expect(t.log.filter((l) => l.startsWith('clear'))).toEqual([])
    t.w.stop()
  })

  it('a failed reconnection retries from 10; an authentication failure stops the automatic retries', async () => {
    const t = setup()
    t.state.reconnect = [new Error('Connection timed out'), new Error('Authentication failed: invalid password')]
    t.w.showBanner()
    await vi.advanceTimersByTimeAsync(5_000)
    expect([t.w.bannerShown.value, t.w.countdown.value, t.log]).toEqual([true, 10, ['reconnect s1']])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(t.log).toEqual(['reconnect s1', 'reconnect s1'])
    expect([t.w.bannerShown.value, t.w.authFailed.value]).toEqual([true, true])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(t.log).toHaveLength(2)
    // The user can still ask for it.
    await t.w.reconnectNow()
    expect(t.log.slice(2)).toEqual(['reconnect s1', 'clear s1', 'switch s2', 'list s2 /srv/app'])
    expect(t.w.bannerShown.value).toBe(false)
  })

  it('online: a live session hides the banner, a dead one reconnects at once; no session, nothing', async () => {
    const t = setup()
    t.w.showBanner()
    t.state.alive = [true]
    await t.w.onOnline()
    expect(t.w.bannerShown.value).toBe(false)
    t.state.alive = [false]
    await t.w.onOnline()
    await vi.advanceTimersByTimeAsync(0)
    expect(t.log).toEqual(['probe s1', 'probe s1', 'reconnect s1', 'clear s1', 'switch s2', 'list s2 /srv/app'])
    t.state.session = null
    await t.w.onOnline()
    expect(t.log).toHaveLength(6)
  })

  it.each([
    ['Authentication failed: private key rejected', true], ['Permission denied (publickey)', true], ['530 Login incorrect.', true],
    ['Connection refused', false], ['Timed out after 15s', false],
  ])('isAuthFailure(%s) = %s', (text, want) => expect(isAuthFailure(new Error(text))).toBe(want))
})
