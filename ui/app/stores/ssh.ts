// Open connections (the title bar's tabs) and which one is active.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { serverLabel } from '~/composables/useTransferQueue'
import { invoke } from '~/lib/bridge'
import { local, session } from '~/lib/storage'

export type SshAuthMethod =
  | { type: 'Password'; value: string }
  | { type: 'KeyFile'; value: { path: string; passphrase?: string } }
  | { type: 'Agent' }

export interface SshConnectRequest {
  host: string
  port: number
  username: string
  auth: SshAuthMethod
  cols?: number
  rows?: number
  term?: string
}

export interface FtpConnectRequest {
  host: string
  port: number
  username: string
  password?: string
  secure: boolean
  allowInvalidCerts?: boolean
}

export type ConnectRequest = SshConnectRequest | FtpConnectRequest

export interface SessionRecord {
  sessionId: string
  host: string
  port: number
  username: string
  protocol: string
  status: 'connecting' | 'connected'
  defaultRemotePath?: string
  allowInvalidCerts?: boolean
}

interface SessionInfo {
  session_id: string
  host: string
  port: number
  username: string
  protocol: string
}

export const ACTIVE_SESSION_KEY = 'tarnvale_active_session_id'
export const LAST_CONFIGS_KEY = 'tarnvale_last_connect_configs'
export const DEFAULT_TERM = 'xterm-256color'
export const CONNECT_CANCELLED = 'Connection cancelled: its tab was closed'

/** Initial PTY size from the window's inner size (120 × 36 without a window). */
export function initialPtySize(win: { innerWidth: number; innerHeight: number } | null = typeof window !== 'undefined' ? window : null) {
  if (!win) return { cols: 120, rows: 36 }
  return {
    cols: Math.max(80, Math.floor((win.innerWidth - 24) / 8.2)),
    rows: Math.max(24, Math.floor((win.innerHeight - 72) / 19)),
  }
}

/** A connect request without its secrets, as mirrored into session storage. */
export function withoutSecrets(req: ConnectRequest): ConnectRequest {
  if ('auth' in req) {
    const auth = req.auth
    if (auth.type === 'Password') return { ...req, auth: { type: 'Password', value: '' } }
    if (auth.type === 'KeyFile') return { ...req, auth: { type: 'KeyFile', value: { path: auth.value?.path ?? '' } } }
    return { ...req, auth: { ...auth } }
  }
  const { password: _password, ...rest } = req
  return rest
}

/** What makes two connections one profile: protocol, user, host and port. */
export function endpointKey(s: Pick<SessionRecord, 'protocol' | 'username' | 'host' | 'port'>): string {
  return `${s.protocol || 'sftp'}://${s.username}@${s.host}:${s.port}`
}

export interface ClosedNotice {
  sessionId: string
  message: string
}

function failureText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err
  if (err instanceof Error && err.message) return err.message
  if (err && typeof err === 'object' && 'message' in err && (err as { message: unknown }).message) return String((err as { message: unknown }).message)
  return fallback
}

function readMirror(): Record<string, ConnectRequest> {
  const raw = session.getItem(LAST_CONFIGS_KEY)
  if (!raw) return {}
  try {
    const parsed = JSON.parse(raw)
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

export const useSshStore = defineStore('ssh', () => {
  const sessions = ref<SessionRecord[]>([])
  const activeSessionId = ref<string | null>(null)
  const activeSession = computed(() => sessions.value.find((s) => s.sessionId === activeSessionId.value) ?? null)
  // Full requests for the life of the page; the mirror holds them without secrets.
  const lastConfigs = new Map<string, ConnectRequest>(Object.entries(readMirror()))
  // Sessions that left the list: their profile, and the session of the same profile that took over.
  const endedProfiles = new Map<string, string>()
  const replacedBy = new Map<string, string>()
  /** Connections the server ended, newest last, until the user dismisses them. */
  const closedNotices = ref<ClosedNotice[]>([])

  function writeMirror() {
    const out: Record<string, ConnectRequest> = {}
    for (const [id, req] of lastConfigs) out[id] = withoutSecrets(req)
    try {
      session.setItem(LAST_CONFIGS_KEY, JSON.stringify(out))
    } catch {
      /* ignored */
    }
  }

  function setActiveSession(id: string) {
    activeSessionId.value = id
    local.setItem(ACTIVE_SESSION_KEY, id)
  }

  function clearActive() {
    activeSessionId.value = null
    local.removeItem(ACTIVE_SESSION_KEY)
  }

  function tempId() {
    let id = `temp-${Date.now()}`
    // Two connects in the same millisecond must not share a placeholder.
    while (sessions.value.some((s) => s.sessionId === id)) id += '-1'
    return id
  }

  /** False when the placeholder's tab was closed while connecting. */
  function replacePlaceholder(temp: string, patch: Partial<SessionRecord>): boolean {
    const i = sessions.value.findIndex((s) => s.sessionId === temp)
    if (i < 0) return false
    sessions.value[i] = { ...sessions.value[i]!, ...patch }
    return true
  }

  // The user closed the tab before the back end answered: close what it opened.
  async function abandon(id: string): Promise<never> {
    try {
      await invoke('ssh_disconnect', { sessionId: id })
    } catch (err) {
      console.error('Error during disconnect:', err)
    }
    throw new Error(CONNECT_CANCELLED)
  }

  function removeRecord(id: string) {
    const gone = sessions.value.find((s) => s.sessionId === id)
    if (gone && gone.status === 'connected') endedProfiles.set(id, endpointKey(gone))
    sessions.value = sessions.value.filter((s) => s.sessionId !== id)
  }

  /** A new connection takes over every ended session of its profile that nothing replaced yet. */
  function takeOver(id: string) {
    const rec = sessions.value.find((s) => s.sessionId === id)
    if (!rec) return
    const key = endpointKey(rec)
    for (const [old, k] of endedProfiles) {
      if (k === key && !replacedBy.has(old)) {
        replacedBy.set(old, id)
        dismissClosedNotice(old)
      }
    }
  }

  /** The open session that now stands for `id`: itself, or the one that replaced it; null when gone for good. */
  function resolveSession(id: string): string | null {
    const seen = new Set<string>()
    let cur: string | undefined = id
    while (cur && !seen.has(cur)) {
      seen.add(cur)
      if (sessions.value.some((s) => s.sessionId === cur && s.status === 'connected')) return cur
      cur = replacedBy.get(cur)
    }
    return null
  }

  /** The server ended the session (its shell or connection closed): say so, with whom and why. */
  function noteClosedByServer(id: string, reason = 'the server ended the session or the connection was lost') {
    const rec = sessions.value.find((s) => s.sessionId === id)
    if (!rec || closedNotices.value.some((n) => n.sessionId === id)) return
    closedNotices.value = [...closedNotices.value, { sessionId: id, message: `Connection to ${serverLabel([rec], id)} closed: ${reason}.` }]
  }

  function dismissClosedNotice(id: string) {
    closedNotices.value = closedNotices.value.filter((n) => n.sessionId !== id)
  }

  async function connect(req: SshConnectRequest, defaultRemotePath?: string): Promise<string> {
    const temp = tempId()
    sessions.value.push({ sessionId: temp, host: req.host, port: req.port, username: req.username, protocol: 'sftp', status: 'connecting', defaultRemotePath })
    const size = initialPtySize()
    let id: string
    try {
      id = await invoke<string>('ssh_connect', {
        config: {
          host: req.host,
          port: req.port,
          username: req.username,
          auth: req.auth,
          cols: req.cols ?? size.cols,
          rows: req.rows ?? size.rows,
          term: req.term ?? DEFAULT_TERM,
        },
      })
    } catch (err) {
      removeRecord(temp)
      throw new Error(failureText(err, 'Connection failed'))
    }
    if (!replacePlaceholder(temp, { sessionId: id, status: 'connected', defaultRemotePath })) return abandon(id)
    setActiveSession(id)
    takeOver(id)
    lastConfigs.set(id, req)
    writeMirror()
    return id
  }

  async function connectFtp(req: FtpConnectRequest, defaultRemotePath?: string): Promise<string> {
    const temp = tempId()
    const allowInvalidCerts = req.allowInvalidCerts === true
    sessions.value.push({
      sessionId: temp, host: req.host, port: req.port, username: req.username,
      protocol: req.secure ? 'ftps' : 'ftp', status: 'connecting', defaultRemotePath, allowInvalidCerts,
    })
    let id: string
    try {
      id = await invoke<string>('ftp_connect', {
        host: req.host,
        port: req.port,
        username: req.username,
        password: req.password ? req.password : null,
        secure: req.secure,
        allowInvalidCerts,
      })
    } catch (err) {
      removeRecord(temp)
      throw new Error(failureText(err, 'FTP Connection failed'))
    }
    if (!replacePlaceholder(temp, { sessionId: id, status: 'connected', defaultRemotePath })) return abandon(id)
    setActiveSession(id)
    takeOver(id)
    lastConfigs.set(id, { ...req, allowInvalidCerts })
    writeMirror()
    return id
  }

  async function disconnect(id: string): Promise<void> {
    try {
      await invoke('ssh_disconnect', { sessionId: id })
    } catch (err) {
      console.error('Error during disconnect:', err)
    }
    lastConfigs.delete(id)
    writeMirror()
    const wasActive = activeSessionId.value === id
    removeRecord(id)
    if (wasActive) {
      const first = sessions.value[0]
      if (first) setActiveSession(first.sessionId)
      else clearActive()
    }
  }

  async function reconnect(id: string): Promise<string> {
    const req = lastConfigs.get(id)
    if (!req) throw new Error('No connection config available to reconnect')
    const old = sessions.value.find((s) => s.sessionId === id)
    let newId: string
    if ('auth' in req) {
      newId = await connect(req, old?.defaultRemotePath)
    } else {
      const allowInvalidCerts = req.allowInvalidCerts ?? old?.allowInvalidCerts
      newId = await connectFtp({ ...req, allowInvalidCerts }, old?.defaultRemotePath)
    }
    replacedBy.set(id, newId)
    await disconnect(id)
    setActiveSession(newId)
    return newId
  }

  async function restoreSessions(): Promise<void> {
    let list: SessionInfo[]
    try {
      list = await invoke<SessionInfo[]>('ssh_list_sessions')
    } catch (err) {
      console.error('Failed to restore active sessions from backend:', err)
      return
    }
    if (!Array.isArray(list) || list.length === 0) {
      sessions.value = []
      clearActive()
      return
    }
    sessions.value = list.map((s) => ({
      sessionId: s.session_id,
      host: s.host,
      port: s.port,
      username: s.username,
      protocol: s.protocol || 'sftp',
      status: 'connected',
      allowInvalidCerts: false,
    }))
    const saved = local.getItem(ACTIVE_SESSION_KEY)
    if (saved && sessions.value.some((s) => s.sessionId === saved)) activeSessionId.value = saved
    else setActiveSession(sessions.value[0]!.sessionId)
  }

  function lastConnectConfig(id: string): ConnectRequest | undefined {
    return lastConfigs.get(id)
  }

  return {
    sessions, activeSessionId, activeSession,
    connect, connectFtp, disconnect, reconnect, setActiveSession, restoreSessions, lastConnectConfig,
    resolveSession, closedNotices, noteClosedByServer, dismissClosedNotice,
  }
})
