// The connection manager's flows: connecting a saved profile, saving the form (and
// connecting), the password prompt, importing the OpenSSH client configuration, the
// connection log and the wording of connect errors. Stores and the bridge are injected.
import { reactive, ref } from 'vue'
import * as realBridge from '~/lib/bridge'
import type { SavedConnectionProfile } from '~/stores/keychain'
import type { FtpConnectRequest, SshAuthMethod, SshConnectRequest } from '~/stores/ssh'

export type LogType = 'info' | 'success' | 'error'
export interface LogLine {
  time: string
  message: string
  type: LogType
}

export const NOTICE_MS = 3500
export const UNGROUPED_FILTER = '__ungrouped__'

export function translateConnectError(message: string, host: string, port: number | string, username: string): string {
  if (message.includes('10061') || message.includes('ConnectionRefused') || message.includes('actively refused')) {
    return `Connection actively refused on ${host}:${port}. Verify the host address, port, and that the service is running.`
  }
  if (message.includes('timed out')) {
    return `Connection timed out after 10s. Verify that host ${host} is reachable and not blocked by a firewall.`
  }
  if (message.includes('invalid password') || message.includes('rejected') || message.includes('530') || message.includes('authentication failed')) {
    return `Authentication failed: Invalid credentials for user '${username}'.`
  }
  return message
}

/** The message of a failure: its message member, else the value as text. */
export function failureMessage(err: unknown): string {
  if (err && typeof err === 'object' && 'message' in err && (err as { message: unknown }).message) {
    return String((err as { message: unknown }).message)
  }
  return String(err)
}

export function classifyConnectLog(text: string): LogType {
  const t = text.toLowerCase()
  if (['fail', 'error', 'reject', 'refus'].some((w) => t.includes(w))) return 'error'
  if (['success', 'verified', 'established', 'ready'].some((w) => t.includes(w))) return 'success'
  return 'info'
}

export function logTime(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

export function profileFolder(p: SavedConnectionProfile): string {
  return (p.group ?? '').trim()
}

export function folderNames(profiles: SavedConnectionProfile[]): string[] {
  return [...new Set(profiles.map(profileFolder).filter(Boolean))].sort((a, b) => a.localeCompare(b))
}

export interface ProfileSection {
  folder: string | null
  title: string
  profiles: SavedConnectionProfile[]
}

/** Folder sections of the list: sorted folders, then "Default / Ungrouped". */
export function groupProfiles(profiles: SavedConnectionProfile[], search: string, filter: string): ProfileSection[] {
  const q = search.trim().toLowerCase()
  const kept = q
    ? profiles.filter((p) =>
        [p.name, p.host, p.username, p.group ?? ''].some((f) => String(f ?? '').toLowerCase().includes(q)),
      )
    : profiles
  const byFolder = new Map<string, SavedConnectionProfile[]>()
  const ungrouped: SavedConnectionProfile[] = []
  for (const p of kept) {
    const f = profileFolder(p)
    if (!f) ungrouped.push(p)
    else {
      const list = byFolder.get(f)
      if (list) list.push(p)
      else byFolder.set(f, [p])
    }
  }
  const out: ProfileSection[] = []
  for (const f of [...byFolder.keys()].sort((a, b) => a.localeCompare(b))) {
    if (filter === 'all' || filter === f) out.push({ folder: f, title: f, profiles: byFolder.get(f)! })
  }
  if (ungrouped.length > 0 && (filter === 'all' || filter === UNGROUPED_FILTER)) {
    out.push({ folder: null, title: 'Default / Ungrouped', profiles: ungrouped })
  }
  return out
}

export interface ConnectForm {
  name: string
  group: string
  protocol: 'sftp' | 'ftp' | 'ftps'
  host: string
  port: number | string
  username: string
  authType: 'Password' | 'KeyFile' | 'Agent'
  secret: string
  keyPath: string
  defaultRemotePath: string
  saveToKeychain: boolean
}

export function freshForm(group = ''): ConnectForm {
  return {
    name: '', group, protocol: 'sftp', host: '', port: 22, username: '', authType: 'Password',
    secret: '', keyPath: '', defaultRemotePath: '', saveToKeychain: true,
  }
}

/** The form's port as a number; 22 when it is 0 or not a number. */
export function formPort(port: unknown): number {
  const n = Number(port)
  return Number.isFinite(n) && n !== 0 ? n : 22
}

/** Port and authentication changes that follow a protocol switch. */
export function applyProtocolSwitch(form: ConnectForm, protocol: ConnectForm['protocol']): void {
  const port = Number(form.port)
  form.protocol = protocol
  if (protocol === 'sftp') {
    if (port === 21 || port === 990) form.port = 22
  } else if (protocol === 'ftp') {
    if (port === 22 || port === 990) form.port = 21
    form.authType = 'Password'
  } else {
    if (port === 22) form.port = 21
    form.authType = 'Password'
  }
}

interface SshConfigHostEntry {
  alias: string
  host: string
  port: number
  username: string
  identity_file?: string | null
}

export interface FlowDeps {
  keychain: {
    profiles: SavedConnectionProfile[]
    saveProfile(p: SavedConnectionProfile, secret?: string | null): Promise<SavedConnectionProfile>
    getSecret(id: string): Promise<string | null>
    importProfiles(list: SavedConnectionProfile[], replaceExisting?: boolean): Promise<number>
  }
  vault: {
    isInitialized: boolean
    isConfigured: boolean
    isUnlocked: boolean
    init(): Promise<void>
    hasSecretInVault(id: string): boolean
    getSecret(id: string): Promise<string | null>
    saveSecret(id: string, secret: string): Promise<boolean>
    deleteSecret(id: string): Promise<void>
    promptUnlock(): Promise<boolean>
  }
  ssh: {
    connect(req: SshConnectRequest, defaultRemotePath?: string): Promise<string>
    connectFtp(req: FtpConnectRequest, defaultRemotePath?: string): Promise<string>
  }
  emit: (event: 'connected' | 'close', sessionId?: string) => void
  bridge?: Pick<typeof realBridge, 'invoke' | 'listen'>
  now?: () => number
  noticeMs?: number
}

export function useConnectFlows(deps: FlowDeps) {
  const bridge = deps.bridge ?? realBridge
  const now = deps.now ?? (() => Date.now())
  const { keychain, vault, ssh } = deps

  const connectLog = ref<LogLine[]>([])
  const errorBanner = ref('')
  const notice = ref('')
  const connecting = ref(false)
  const connectingProfile = ref<{ id: string; name: string } | null>(null)
  const saving = ref(false)
  const importing = ref(false)
  const mode = ref<'list' | 'add' | 'edit'>('list')
  const editingId = ref<string | null>(null)
  const form = reactive<ConnectForm>(freshForm())
  const allowInvalidCerts = ref(false)
  const passwordPrompt = reactive({
    show: false,
    profile: null as SavedConnectionProfile | null,
    password: '',
    remember: true,
    error: '',
    busy: false,
  })
  let noticeTimer: ReturnType<typeof setTimeout> | null = null

  function log(message: string, type: LogType = 'info') {
    connectLog.value = [...connectLog.value, { time: logTime(new Date(now())), message, type }]
  }

  function showNotice(text: string) {
    notice.value = text
    if (noticeTimer) clearTimeout(noticeTimer)
    noticeTimer = setTimeout(() => {
      notice.value = ''
      noticeTimer = null
    }, deps.noticeMs ?? NOTICE_MS)
  }

  function dismissNotice() {
    notice.value = ''
    if (noticeTimer) clearTimeout(noticeTimer)
    noticeTimer = null
  }

  function hasVaultSecret(p: SavedConnectionProfile, id = p.id): boolean {
    return !!p.has_saved_secret && vault.isConfigured && vault.hasSecretInVault(id)
  }

  function openAddForm(folderFilter?: string) {
    Object.assign(form, freshForm(folderFilter && folderFilter !== 'all' && folderFilter !== UNGROUPED_FILTER ? folderFilter : ''))
    allowInvalidCerts.value = false
    editingId.value = null
    errorBanner.value = ''
    mode.value = 'add'
  }

  function openEditForm(p: SavedConnectionProfile) {
    Object.assign(form, {
      name: p.name,
      group: p.group ?? '',
      protocol: (p.protocol || 'sftp') as ConnectForm['protocol'],
      host: p.host,
      port: p.port,
      username: p.username,
      authType: (p.auth_type || 'Password') as ConnectForm['authType'],
      secret: '',
      keyPath: p.key_path ?? '',
      defaultRemotePath: p.default_remote_path ?? '',
      saveToKeychain: !!p.has_saved_secret,
    })
    allowInvalidCerts.value = !!p.allow_invalid_certs
    editingId.value = p.id
    mode.value = 'edit'
  }

  function backToList() {
    mode.value = 'list'
    editingId.value = null
    errorBanner.value = ''
  }

  function openPasswordPrompt(p: SavedConnectionProfile) {
    Object.assign(passwordPrompt, { show: true, profile: p, password: '', remember: true, error: '', busy: false })
  }

  function closePasswordPrompt() {
    passwordPrompt.show = false
  }

  async function connectProfile(p: SavedConnectionProfile, auth: SshAuthMethod) {
    let id: string
    if (p.protocol === 'ftp' || p.protocol === 'ftps') {
      const password = auth.type === 'Password' ? auth.value : ''
      log(`Connecting via ${p.protocol.toUpperCase()} to ${p.host}:${p.port}...`)
      const req: FtpConnectRequest = {
        host: p.host,
        port: p.port,
        username: p.username,
        secure: p.protocol === 'ftps',
        allowInvalidCerts: p.protocol === 'ftps' ? !!p.allow_invalid_certs : false,
      }
      if (password) req.password = password
      id = await ssh.connectFtp(req, p.default_remote_path ?? undefined)
      log('FTP session ready. Launching...', 'success')
    } else {
      log(`Connecting via SSH to ${p.host}:${p.port}...`)
      id = await ssh.connect({ host: p.host, port: p.port, username: p.username, auth }, p.default_remote_path ?? undefined)
      log('SSH session established. Launching...', 'success')
    }
    deps.emit('connected', id)
    deps.emit('close')
  }

  /** Reads a saved secret: vault first, the credential store as fallback; undefined when the unlock was cancelled. */
  async function savedSecret(p: SavedConnectionProfile): Promise<string | null | undefined> {
    if (hasVaultSecret(p)) {
      const s = await vault.getSecret(p.id)
      if (s === null && !vault.isUnlocked) return undefined
      return s
    }
    return keychain.getSecret(p.id)
  }

  async function quickConnect(p: SavedConnectionProfile) {
    if (connecting.value) return
    errorBanner.value = ''
    connectLog.value = []
    connecting.value = true
    connectingProfile.value = { id: p.id, name: p.name }
    log(`Initiating connection to "${p.name}" (${p.username}@${p.host}:${p.port})...`)
    try {
      if (!vault.isInitialized) await vault.init()
      if (p.auth_type === 'Password') {
        let password: string | null = null
        if (p.has_saved_secret) {
          log('Checking encrypted vault for saved credentials...')
          const s = await savedSecret(p)
          if (s === undefined) return log('Master password unlock cancelled.', 'error')
          password = s
        }
        if (!password) {
          log(
            p.has_saved_secret && !vault.isConfigured
              ? 'Master password vault is not set up yet. Waiting for password input...'
              : 'No saved password found. Waiting for password input...',
          )
          openPasswordPrompt(p)
          return
        }
        log('Credentials found. Connecting...')
        await connectProfile(p, { type: 'Password', value: password })
      } else if (p.auth_type === 'Agent') {
        log('Using system SSH agent for authentication...')
        await connectProfile(p, { type: 'Agent' })
      } else {
        let passphrase: string | null = null
        if (p.has_saved_secret) {
          log('Checking encrypted vault for key passphrase...')
          const s = await savedSecret(p)
          if (s === undefined) return log('Master password unlock cancelled.', 'error')
          passphrase = s
        }
        const value: { path: string; passphrase?: string } = { path: p.key_path ?? '' }
        if (passphrase) value.passphrase = passphrase
        await connectProfile(p, { type: 'KeyFile', value })
      }
    } catch (err) {
      console.error('Quick connect failed:', err)
      const msg = translateConnectError(failureMessage(err), p.host, p.port, p.username)
      errorBanner.value = msg
      log(`Error: ${msg}`, 'error')
    } finally {
      connecting.value = false
      connectingProfile.value = null
    }
  }

  async function saveProfileForm(connectAfter: boolean) {
    errorBanner.value = ''
    if (connectAfter) {
      connecting.value = true
      connectLog.value = []
    } else {
      saving.value = true
    }
    const fail = (m: string) => {
      errorBanner.value = m
      if (connectAfter) log(m, 'error')
    }
    try {
      if (!vault.isInitialized) await vault.init()
      const host = form.host.trim()
      const username = form.username.trim()
      const editing = mode.value === 'edit' && !!editingId.value
      if (!host) return fail('Please enter a host or IP address')
      if (!username) return fail('Please enter an SSH username')
      if (form.authType === 'Password' && !editing && connectAfter && !form.secret) return fail('Please enter an SSH password')
      if (form.authType === 'KeyFile' && !form.keyPath.trim()) return fail('Please specify or browse for your private key file')
      const port = formPort(form.port)
      const existing = editing ? keychain.profiles.find((p) => p.id === editingId.value) : undefined
      const id = editing ? editingId.value! : `prof-${now()}`
      const name = form.name.trim() || `${username}@${host}`
      const group = form.group.trim() || undefined
      if (connectAfter) {
        connectingProfile.value = { id, name }
        log(`Initiating connection to "${name}" (${host}:${port})...`)
      }
      const authType = form.protocol === 'sftp' ? form.authType : 'Password'
      const secretUsed = authType !== 'Agent'
      const hasNewSecret = secretUsed && form.secret.trim() !== ''
      const alreadyInVault = secretUsed && !!existing && hasVaultSecret(existing, id)
      const profile: SavedConnectionProfile = {
        id,
        name,
        group,
        protocol: form.protocol,
        host,
        port,
        username,
        auth_type: authType,
        key_path: authType === 'KeyFile' ? form.keyPath.trim() : undefined,
        has_saved_secret: secretUsed && form.saveToKeychain && (hasNewSecret || alreadyInVault),
        default_remote_path: form.defaultRemotePath.trim() || undefined,
        allow_invalid_certs: form.protocol === 'ftps' ? allowInvalidCerts.value : false,
        created_at: existing?.created_at ?? Math.floor(now() / 1000),
      }

      let saved: SavedConnectionProfile
      if (!secretUsed || !form.saveToKeychain) {
        saved = await keychain.saveProfile(profile, null)
        await vault.deleteSecret(id)
      } else if (hasNewSecret) {
        const existed = vault.isConfigured
        if (connectAfter) {
          log(existed ? 'Saving credentials to encrypted vault...' : 'Master password vault not set up yet. Prompting to create master password...')
        }
        if (!(await vault.saveSecret(id, form.secret))) {
          throw new Error(
            existed
              ? 'Master password vault unlock was cancelled. Unlock the vault to save the password, or uncheck "Save password in Encrypted Vault".'
              : 'Master password setup was cancelled. Create a master password to save the password, or uncheck "Save password in Encrypted Vault".',
          )
        }
        saved = await keychain.saveProfile({ ...profile, has_saved_secret: true }, null)
      } else {
        saved = await keychain.saveProfile(profile, null)
      }
      saved = saved ?? profile

      if (!connectAfter) {
        mode.value = 'list'
        editingId.value = null
        showNotice(editing ? `Profile "${name}" updated successfully` : `Profile "${name}" saved successfully`)
        return
      }

      let secret = form.secret
      if (!secret && existing?.has_saved_secret && form.saveToKeychain) {
        if (vault.hasSecretInVault(id)) {
          const s = await vault.getSecret(id)
          if (s === null) throw new Error('Master password unlock cancelled.')
          secret = s
        } else {
          secret = (await keychain.getSecret(id)) ?? ''
        }
      }
      if (authType === 'Password' && !secret) {
        mode.value = 'list'
        connecting.value = false
        await quickConnect(saved)
        return
      }
      let auth: SshAuthMethod
      if (authType === 'Password') auth = { type: 'Password', value: secret }
      else if (authType === 'Agent') auth = { type: 'Agent' }
      else auth = { type: 'KeyFile', value: secret ? { path: form.keyPath.trim(), passphrase: secret } : { path: form.keyPath.trim() } }
      await connectProfile(saved, auth)
    } catch (err) {
      console.error('Save failed:', err)
      const msg = translateConnectError(failureMessage(err), form.host, formPort(form.port), form.username)
      errorBanner.value = msg
      if (connectAfter) log(`Error: ${msg}`, 'error')
    } finally {
      connecting.value = false
      saving.value = false
      connectingProfile.value = null
    }
  }

  async function submitPasswordPrompt() {
    const p = passwordPrompt.profile
    if (!p) return
    if (!passwordPrompt.password) {
      passwordPrompt.error = 'Please enter a password'
      return
    }
    passwordPrompt.busy = true
    passwordPrompt.error = ''
    connecting.value = true
    connectingProfile.value = { id: p.id, name: p.name }
    connectLog.value = []
    log(`Starting connection to "${p.name}" (${p.username}@${p.host}:${p.port})...`)
    try {
      if (passwordPrompt.remember) {
        if (!vault.isInitialized) await vault.init()
        const existed = vault.isConfigured
        log(existed ? 'Saving credentials to encrypted vault...' : 'Master password vault not set up yet. Prompting to create master password...')
        if (!(await vault.saveSecret(p.id, passwordPrompt.password))) {
          throw new Error(
            existed
              ? 'Master password vault unlock was cancelled. Uncheck "Remember password in Encrypted Vault" to connect without saving.'
              : 'Master password setup was cancelled. Create a master password to save credentials, or uncheck "Remember password in Encrypted Vault".',
          )
        }
        await keychain.saveProfile({ ...p, has_saved_secret: true }, null)
      }
      await connectProfile(p, { type: 'Password', value: passwordPrompt.password })
      passwordPrompt.show = false
    } catch (err) {
      const msg = translateConnectError(failureMessage(err), p.host, p.port, p.username)
      passwordPrompt.error = msg
      log(`Error: ${msg}`, 'error')
    } finally {
      passwordPrompt.busy = false
      connecting.value = false
      connectingProfile.value = null
    }
  }

  async function importFromSshConfig() {
    if (importing.value || connecting.value) return
    errorBanner.value = ''
    importing.value = true
    try {
      const entries = await bridge.invoke<SshConfigHostEntry[]>('ssh_list_config_hosts')
      if (!Array.isArray(entries) || entries.length === 0) {
        showNotice('No concrete Host entries found in ~/.ssh/config')
        return
      }
      const secs = Math.floor(now() / 1000)
      const before = [...keychain.profiles]
      const fresh: SavedConnectionProfile[] = []
      entries.forEach((e, i) => {
        const dup = before.some(
          (p) =>
            p.name.toLowerCase() === e.alias.toLowerCase() ||
            ((p.protocol || 'sftp') === 'sftp' && p.host.toLowerCase() === e.host.toLowerCase() && p.port === e.port && p.username === e.username),
        )
        if (dup) return
        const key = (e.identity_file ?? '').trim()
        fresh.push({
          id: `sshcfg-${secs}-${i}-${e.alias.replace(/[^\p{L}\p{N}_-]/gu, '_')}`,
          name: e.alias,
          group: 'SSH Config',
          protocol: 'sftp',
          host: e.host,
          port: e.port || 22,
          username: e.username,
          auth_type: key ? 'KeyFile' : 'Agent',
          key_path: key || undefined,
          has_saved_secret: false,
          allow_invalid_certs: false,
          created_at: secs,
        })
      })
      const plural = (n: number) => (n === 1 ? '' : 's')
      if (fresh.length === 0) {
        showNotice(`All ${entries.length} host${plural(entries.length)} from ~/.ssh/config are already saved`)
        return
      }
      const count = await keychain.importProfiles(fresh, false)
      showNotice(`Imported ${count} host${plural(count)} from ~/.ssh/config`)
    } catch (err) {
      const msg = err && typeof err === 'object' && 'message' in err ? String((err as Error).message || '') : typeof err === 'string' ? err : ''
      errorBanner.value = msg || 'Failed to read ~/.ssh/config'
    } finally {
      importing.value = false
    }
  }

  async function setupOrUnlockVault() {
    const existed = vault.isConfigured
    if (await vault.promptUnlock()) showNotice(existed ? 'Master Password Vault unlocked' : 'Master Password Vault created and unlocked')
  }

  let stopLog: realBridge.UnlistenFn | null = null
  let logStopped = false
  async function startConnectLog() {
    logStopped = false
    try {
      const un = await bridge.listen<string>('ssh:connect_log', (e) => {
        const text = String(e.payload ?? '')
        log(text, classifyConnectLog(text))
      })
      if (logStopped) un()
      else stopLog = un
    } catch (err) {
      console.error('Failed to listen to ssh:connect_log', err)
    }
  }
  function stopConnectLog() {
    logStopped = true
    stopLog?.()
    stopLog = null
    if (noticeTimer) clearTimeout(noticeTimer)
  }

  return {
    connectLog, errorBanner, notice, connecting, connectingProfile, saving, importing, mode, editingId, form,
    allowInvalidCerts, passwordPrompt,
    log, showNotice, dismissNotice, hasVaultSecret, openAddForm, openEditForm, backToList, openPasswordPrompt,
    closePasswordPrompt, connectProfile, quickConnect, saveProfileForm, submitPasswordPrompt, importFromSshConfig,
    setupOrUnlockVault, startConnectLog, stopConnectLog,
  }
}
