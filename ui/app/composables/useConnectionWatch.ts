// Watches the browser's session: a probe every 25 s (twice, 1.5 s apart, when a tick came late
// as after a sleep) and on the window's "online" event. A dead connection shows a banner that
// counts down and reconnects; a failed reconnection retries on a longer countdown, except after
// an authentication failure, which would only fail again: then it waits for the user.
import { ref } from 'vue'

export const WATCH_INTERVAL_MS = 25_000
export const LATE_TICK_MS = 40_000
export const SECOND_PROBE_DELAY_MS = 1_500
export const COUNTDOWN_START_S = 5
export const RETRY_COUNTDOWN_S = 10

export interface ConnectionWatchDeps {
  sessionId: () => string | null
  remotePath: () => string
  probe: (sessionId: string) => Promise<boolean>
  /** Opens a new connection with the remembered settings; answers the new session id. */
  reconnect: (sessionId: string) => Promise<string>
  clearSession: (sessionId: string) => void
  switchSession: (sessionId: string) => Promise<void> | void
  fetchRemoteDir: (sessionId: string, path: string) => Promise<void> | void
  now?: () => number
  intervalMs?: number
  lateMs?: number
  secondProbeDelayMs?: number
  countdownStart?: number
  retryCountdown?: number
}

export function isAuthFailure(err: unknown): boolean {
  const text = (err instanceof Error ? err.message : String(err ?? '')).toLowerCase()
  return (
    text.includes('authentication failed') || text.includes('permission denied') || text.includes('invalid password') ||
    text.includes('login incorrect') || /\b530\b/.test(text)
  )
}

export function useConnectionWatch(deps: ConnectionWatchDeps) {
  const now = deps.now ?? (() => Date.now())
  const intervalMs = deps.intervalMs ?? WATCH_INTERVAL_MS
  const lateMs = deps.lateMs ?? LATE_TICK_MS
  const secondDelay = deps.secondProbeDelayMs ?? SECOND_PROBE_DELAY_MS
  const countdownStart = deps.countdownStart ?? COUNTDOWN_START_S
  const retryCountdown = deps.retryCountdown ?? RETRY_COUNTDOWN_S

  const bannerShown = ref(false)
  const countdown = ref(0)
  const reconnecting = ref(false)
  /** Set when the last reconnection was refused by the server's authentication. */
  const authFailed = ref(false)

  let watchTimer: ReturnType<typeof setInterval> | null = null
  let countdownTimer: ReturnType<typeof setInterval> | null = null
  let lastTick = 0
  let epoch = 0 // bumped on stop and session change: late answers of older probes are dropped

  const safeProbe = async (id: string) => {
    try {
      return (await deps.probe(id)) === true
    } catch {
      return false
    }
  }
  const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

  function stopCountdown() {
    if (countdownTimer) clearInterval(countdownTimer)
    countdownTimer = null
  }

  function startCountdown(seconds: number) {
    stopCountdown()
    countdown.value = seconds
    countdownTimer = setInterval(() => {
      countdown.value -= 1
      if (countdown.value <= 0) {
        stopCountdown()
        void reconnectNow()
      }
    }, 1000)
  }

  function showBanner() {
    if (bannerShown.value || reconnecting.value) return
    bannerShown.value = true
    authFailed.value = false
    startCountdown(countdownStart)
  }

  function hideBanner() {
    stopCountdown()
    bannerShown.value = false
    authFailed.value = false
  }

  async function tick() {
    const t = now()
    const late = t - lastTick > lateMs
    lastTick = t
    const id = deps.sessionId()
    if (!id || reconnecting.value) return
    const my = epoch
    const alive = await safeProbe(id)
    if (my !== epoch || deps.sessionId() !== id) return
    if (!alive || late) {
      await wait(secondDelay)
      if (my !== epoch || deps.sessionId() !== id || reconnecting.value) return
      const again = await safeProbe(id)
      if (my !== epoch || deps.sessionId() !== id) return
      if (!again) showBanner()
      return
    }
    if (!authFailed.value) hideBanner()
  }

  async function onOnline() {
    const id = deps.sessionId()
    if (!id) return
    const my = epoch
    const alive = await safeProbe(id)
    if (my !== epoch || deps.sessionId() !== id) return
    if (alive) hideBanner()
    else void reconnectNow()
  }

  async function reconnectNow() {
    const id = deps.sessionId()
    if (!id || reconnecting.value) return
    reconnecting.value = true
    stopCountdown()
    const folder = deps.remotePath()
    try {
      const newId = await deps.reconnect(id)
      hideBanner()
      if (newId !== id) deps.clearSession(id)
      await deps.switchSession(newId)
      if (folder && folder !== '.') await deps.fetchRemoteDir(newId, folder)
    } catch (err) {
      console.error('Auto-reconnect failed:', err)
      bannerShown.value = true
      if (isAuthFailure(err)) {
        authFailed.value = true
        countdown.value = 0
      } else {
        startCountdown(retryCountdown)
      }
    } finally {
      reconnecting.value = false
    }
  }

  function dismiss() {
    hideBanner()
  }

  /** A new session: back to watching. */
  function reset() {
    epoch++
    hideBanner()
  }

  function start() {
    stop()
    lastTick = now()
    watchTimer = setInterval(() => void tick(), intervalMs)
  }

  function stop() {
    epoch++
    if (watchTimer) clearInterval(watchTimer)
    watchTimer = null
    stopCountdown()
  }

  return { bannerShown, countdown, reconnecting, authFailed, start, stop, tick, onOnline, reconnectNow, dismiss, reset, showBanner }
}
