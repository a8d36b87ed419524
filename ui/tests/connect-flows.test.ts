import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import {
  applyProtocolSwitch, classifyConnectLog, freshForm, groupProfiles, translateConnectError, useConnectFlows,
} from '~/lib/connect-flows'
import type { SavedConnectionProfile } from '~/stores/keychain'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

const profile = (o: Partial<SavedConnectionProfile> = {}): SavedConnectionProfile => ({
  id: 'p1', name: 'web', protocol: 'sftp', host: 'h', port: 22, username: 'bob', auth_type: 'Password',
  has_saved_secret: false, allow_invalid_certs: false, created_at: 1, ...o,
})

// Stores as the flows see them: plain reactive fakes that record what was asked.
function setup(opts: { vaultConfigured?: boolean; vaultEntries?: Record<string, string>; unlockAnswer?: boolean; profiles?: SavedConnectionProfile[] } = {}) {
  const events: Array<[string, string | undefined]> = []
  const calls: string[] = []
  const vaultEntries = { ...(opts.vaultEntries ?? {}) }
  const vault = reactive({
    isInitialized: true,
    isConfigured: opts.vaultConfigured ?? false,
    isUnlocked: false,
    init: vi.fn(async () => {}),
    hasSecretInVault: (id: string) => id in vaultEntries,
    getSecret: vi.fn(async (id: string) => {
      if (!(id in vaultEntries)) return null
      if (!vault.isUnlocked) {
        if (!(opts.unlockAnswer ?? false)) return null
        vault.isUnlocked = true
      }
      return vaultEntries[id]!
    }),
    saveSecret: vi.fn(async (id: string, s: string) => {
      if (!(opts.unlockAnswer ?? true)) return false
      vaultEntries[id] = s
      vault.isConfigured = true
      return true
    }),
    deleteSecret: vi.fn(async (id: string) => { delete vaultEntries[id] }),
    promptUnlock: vi.fn(async () => opts.unlockAnswer ?? true),
  })
  const keychain = reactive({
    profiles: opts.profiles ?? [profile()],
    saveProfile: vi.fn(async (p: SavedConnectionProfile, secret?: string | null) => { calls.push(`save:${secret}`); return p }),
    getSecret: vi.fn(async () => null as string | null),
    importProfiles: vi.fn(async (list: SavedConnectionProfile[]) => list.length),
  })
  const ssh = {
    connect: vi.fn(async () => 'sid'),
    connectFtp: vi.fn(async () => 'ftp-sid'),
  }
  const flows = useConnectFlows({
    keychain, vault, ssh, emit: (e, id) => events.push([e, id]), now: () => 1_700_000_000_000, noticeMs: 20,
  })
  const messages = () => flows.connectLog.value.map((l) => l.message)
  return { flows, vault, keychain, ssh, events, calls, vaultEntries, messages }
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(removeFakeShell)

describe('pure rules', () => {
  it.each([
    ['Connection to h:22 timed out after 10 seconds', 'Connection timed out after 10s. Verify that host h is reachable and not blocked by a firewall.'],
    ["FTP authentication failed for user 'bob': 530 Login incorrect.", "Authentication failed: Invalid credentials for user 'bob'."],
    ['Authentication failed: private key rejected by server', "Authentication failed: Invalid credentials for user 'bob'."],
    ['Failed to connect to h:22: ConnectionRefused', 'Connection actively refused on h:22. Verify the host address, port, and that the service is running.'],
    ['Authentication Failed', 'Authentication Failed'],
    ['Something else', 'Something else'],
  ])('translate %s', (msg, want) => expect(translateConnectError(msg, 'h', 22, 'bob')).toBe(want))

  it.each([
    ['Authentication verified (agent).', 'success'], ['Connection refused', 'error'], ['PTY Shell ready. Connection established.', 'success'],
    ['Connecting to SSH server at h:22...', 'info'], ['Host key REJECTED', 'error'],
  ])('log line %s is %s', (t, want) => expect(classifyConnectLog(t)).toBe(want))

  it.each([
    ['sftp', 22, 'ftp', 21, 'Password'], ['ftp', 21, 'sftp', 22, 'KeyFile'], ['sftp', 2222, 'ftp', 2222, 'Password'],
    ['sftp', 990, 'ftps', 990, 'Password'], ['ftps', 990, 'ftp', 21, 'Password'], ['sftp', 22, 'ftps', 21, 'Password'],
  ] as const)('%s:%i → %s gives port %i', (from, port, to, wantPort, wantAuth) => {
    const f = { ...freshForm(), protocol: from, port, authType: 'KeyFile' as const }
    applyProtocolSwitch(f, to)
    expect([f.port, f.authType]).toEqual([wantPort, wantAuth])
  })

  it('groups by folder in locale order, then ungrouped; search matches the folder; filters', () => {
    const ps = [
      profile({ id: 'a', name: 'a', group: 'Work' }), profile({ id: 'b', name: 'b', group: 'clients' }),
      profile({ id: 'c', name: 'c' }), profile({ id: 'd', name: 'd', group: '  ' }), profile({ id: 'e', name: 'x', group: 'Production' }),
    ]
    expect(groupProfiles(ps, '', 'all').map((s) => s.title)).toEqual(['clients', 'Production', 'Work', 'Default / Ungrouped'])
    expect(groupProfiles(ps, '', '__ungrouped__').map((s) => [s.title, s.profiles.map((p) => p.id)])).toEqual([['Default / Ungrouped', ['c', 'd']]])
    expect(groupProfiles(ps, 'prod', 'all').map((s) => s.title)).toEqual(['Production'])
  })
})

describe('quick connect', () => {
  it('a password profile without a secret opens the prompt; empty prompt is refused', async () => {
    const t = setup()
    await t.flows.quickConnect(profile())
    expect(t.messages()).toContain('No saved password found. Waiting for password input...')
    expect(t.flows.passwordPrompt.show).toBe(true)
    expect(t.flows.connecting.value).toBe(false)
    await t.flows.submitPasswordPrompt()
    expect(t.flows.passwordPrompt.error).toBe('Please enter a password')
  })

  it('a vault secret with a locked vault asks for the master password; cancelling connects nothing', async () => {
    const t = setup({ vaultConfigured: true, vaultEntries: { p1: 'pw' }, unlockAnswer: false })
    await t.flows.quickConnect(profile({ has_saved_secret: true }))
    expect(t.messages().at(-1)).toBe('Master password unlock cancelled.')
    expect(t.ssh.connect).not.toHaveBeenCalled()
    expect(t.flows.passwordPrompt.show).toBe(false)
  })

  it('connects with the vault secret and raises connected then close', async () => {
    const t = setup({ vaultConfigured: true, vaultEntries: { p1: 'pw' }, unlockAnswer: true })
    await t.flows.quickConnect(profile({ has_saved_secret: true, default_remote_path: '/srv' }))
    expect(t.ssh.connect).toHaveBeenCalledWith({ host: 'h', port: 22, username: 'bob', auth: { type: 'Password', value: 'pw' } }, '/srv')
    expect(t.events).toEqual([['connected', 'sid'], ['close', undefined]])
    expect(t.messages()).toEqual([
      'Initiating connection to "web" (bob@h:22)...', 'Checking encrypted vault for saved credentials...',
      'Credentials found. Connecting...', 'Connecting via SSH to h:22...', 'SSH session established. Launching...',
    ])
  })

  it('key-file without a passphrase omits it; FTPS passes the certificate flag; failures are reworded', async () => {
    const t = setup()
    await t.flows.quickConnect(profile({ auth_type: 'KeyFile', key_path: '~/.ssh/id' }))
    expect((t.ssh.connect.mock.calls[0] as any)[0].auth).toEqual({ type: 'KeyFile', value: { path: '~/.ssh/id' } })
    await t.flows.quickConnect(profile({ auth_type: 'Agent' }))
    expect((t.ssh.connect.mock.calls[1] as any)[0].auth).toEqual({ type: 'Agent' })
    t.keychain.getSecret.mockResolvedValueOnce('ftppw')
    await t.flows.quickConnect(profile({ protocol: 'ftps', port: 21, has_saved_secret: true, allow_invalid_certs: true }))
    expect(t.ssh.connectFtp).toHaveBeenCalledWith({ host: 'h', port: 21, username: 'bob', password: 'ftppw', secure: true, allowInvalidCerts: true }, undefined)
    t.ssh.connect.mockRejectedValueOnce(new Error('Connection to h:22 timed out after 10 seconds'))
    await t.flows.quickConnect(profile({ auth_type: 'Agent' }))
    expect(t.flows.errorBanner.value).toBe('Connection timed out after 10s. Verify that host h is reachable and not blocked by a firewall.')
    expect(t.flows.connectLog.value.at(-1)).toMatchObject({ type: 'error', message: `Error: ${t.flows.errorBanner.value}` })
    expect(t.flows.connecting.value).toBe(false)
  })
})

describe('saving the form', () => {
  it.each([
    [{ host: ' ' }, true, 'Please enter a host or IP address'],
    [{ host: 'h', username: '' }, true, 'Please enter an SSH username'],
    [{ host: 'h', username: 'u' }, true, 'Please enter an SSH password'],
    [{ host: 'h', username: 'u', authType: 'KeyFile', keyPath: ' ' }, false, 'Please specify or browse for your private key file'],
  ])('%o (connect %s) fails with %s', async (f, connectAfter, msg) => {
    const t = setup()
    t.flows.openAddForm()
    Object.assign(t.flows.form, f)
    await t.flows.saveProfileForm(connectAfter)
    expect(t.flows.errorBanner.value).toBe(msg)
    expect(t.keychain.saveProfile).not.toHaveBeenCalled()
  })

  it('"Save Profile Only" without a password succeeds; no secret reaches the profile store', async () => {
    const t = setup()
    t.flows.openAddForm('Work')
    Object.assign(t.flows.form, { host: ' h ', username: ' u ' })
    await t.flows.saveProfileForm(false)
    const saved = t.keychain.saveProfile.mock.calls[0]![0]
    expect(saved).toMatchObject({ id: 'prof-1700000000000', name: 'u@h', group: 'Work', host: 'h', username: 'u', has_saved_secret: false, created_at: 1_700_000_000 })
    expect(t.calls).toEqual(['save:null'])
    expect(t.flows.notice.value).toBe('Profile "u@h" saved successfully')
    expect(t.flows.mode.value).toBe('list')
  })

  it('a new secret goes to the vault, never to the profile store', async () => {
    const t = setup()
    t.flows.openAddForm()
    Object.assign(t.flows.form, { host: 'h', username: 'u', secret: ' pw ' })
    await t.flows.saveProfileForm(true)
    expect(t.vaultEntries['prof-1700000000000']).toBe(' pw ')
    expect(t.keychain.saveProfile.mock.calls[0]).toEqual([expect.objectContaining({ has_saved_secret: true }), null])
    expect(t.messages()).toContain('Master password vault not set up yet. Prompting to create master password...')
    expect(t.ssh.connect).toHaveBeenCalledWith(expect.objectContaining({ auth: { type: 'Password', value: ' pw ' } }), undefined)
  })

  it('a refused vault prompt fails with the matching text and saves nothing', async () => {
    const t = setup({ unlockAnswer: false })
    t.flows.openAddForm()
    Object.assign(t.flows.form, { host: 'h', username: 'u', secret: 'pw' })
    await t.flows.saveProfileForm(false)
    expect(t.flows.errorBanner.value).toBe('Master password setup was cancelled. Create a master password to save the password, or uncheck "Save password in Encrypted Vault".')
    expect(t.keychain.saveProfile).not.toHaveBeenCalled()
  })

  it('FTP forms store Password auth; the certificate flag only for FTPS; agent profiles drop vault entries', async () => {
    const t = setup({ vaultEntries: { p1: 'old' } })
    t.flows.openEditForm(profile())
    Object.assign(t.flows.form, { protocol: 'ftp', authType: 'KeyFile', keyPath: '/k', saveToKeychain: false })
    t.flows.allowInvalidCerts.value = true
    await t.flows.saveProfileForm(false)
    expect(t.keychain.saveProfile.mock.calls[0]![0]).toMatchObject({ auth_type: 'Password', allow_invalid_certs: false, key_path: undefined })
    expect(t.flows.notice.value).toBe('Profile "web" updated successfully')
    t.flows.openEditForm(profile())
    Object.assign(t.flows.form, { authType: 'Agent', secret: 'ignored' })
    await t.flows.saveProfileForm(false)
    expect(t.keychain.saveProfile.mock.calls[1]![0]).toMatchObject({ auth_type: 'Agent', has_saved_secret: false })
    expect(t.vault.deleteSecret).toHaveBeenCalledWith('p1')
    expect('p1' in t.vaultEntries).toBe(false)
  })

  it('"Update & Connect" with no stored password saves, returns to the list and opens the prompt', async () => {
    const t = setup()
    t.flows.openEditForm(profile())
    await t.flows.saveProfileForm(true)
    expect(t.keychain.saveProfile).toHaveBeenCalled()
    expect([t.flows.mode.value, t.flows.passwordPrompt.show, t.flows.connecting.value]).toEqual(['list', true, false])
  })
})

describe('password prompt and import', () => {
  it('remembering saves to the vault then connects; a cancelled vault keeps the prompt open with the text', async () => {
    const t = setup({ vaultConfigured: true, unlockAnswer: false })
    t.flows.openPasswordPrompt(profile())
    t.flows.passwordPrompt.password = 'pw'
    await t.flows.submitPasswordPrompt()
    expect(t.flows.passwordPrompt.error).toBe('Master password vault unlock was cancelled. Uncheck "Remember password in Encrypted Vault" to connect without saving.')
    expect(t.flows.passwordPrompt.show).toBe(true)
    t.flows.passwordPrompt.remember = false
    await t.flows.submitPasswordPrompt()
    expect(t.flows.passwordPrompt.show).toBe(false)
    expect(t.ssh.connect).toHaveBeenCalledOnce()
  })

  it.each([
    [[{ alias: 'web', host: 'w', port: 22, username: 'u' }, { alias: 'db', host: 'd', port: 22, username: 'u', identity_file: ' /k ' }], 'Imported 1 host from ~/.ssh/config', ['db']],
    [[{ alias: 'web', host: 'w', port: 22, username: 'u' }, { alias: 'x', host: 'H', port: 22, username: 'bob' }], 'All 2 hosts from ~/.ssh/config are already saved', []],
    [[], 'No concrete Host entries found in ~/.ssh/config', []],
  ])('import %#', async (entries, text, imported) => {
    installFakeShell({ ssh_list_config_hosts: () => entries })
    const t = setup({ profiles: [profile({ name: 'WEB', host: 'h' })] })
    await t.flows.importFromSshConfig()
    expect(t.flows.notice.value).toBe(text)
    const list = t.keychain.importProfiles.mock.calls[0]?.[0] ?? []
    expect(list.map((p: SavedConnectionProfile) => p.name)).toEqual(imported)
    if (imported.length) {
      expect(list[0]).toMatchObject({ id: 'sshcfg-1700000000-1-db', group: 'SSH Config', auth_type: 'KeyFile', key_path: '/k' })
    }
  })

  it('alias characters in ids, the error fallback and the notice time-out', async () => {
    const fake = installFakeShell({ ssh_list_config_hosts: () => [{ alias: 'web.prod', host: 'w', port: 22, username: 'u' }] })
    const t = setup({ profiles: [] })
    await t.flows.importFromSshConfig()
    expect(t.keychain.importProfiles.mock.calls[0]![0][0]).toMatchObject({ id: 'sshcfg-1700000000-0-web_prod', auth_type: 'Agent' })
    await new Promise((r) => setTimeout(r, 30))
    expect(t.flows.notice.value).toBe('')
    fake.handlers.ssh_list_config_hosts = () => Promise.reject({})
    await t.flows.importFromSshConfig()
    expect(t.flows.errorBanner.value).toBe('Failed to read ~/.ssh/config')
  })

  it('connection log lines arrive from the back end until stopped', async () => {
    const fake = installFakeShell({})
    const t = setup()
    await t.flows.startConnectLog()
    fake.emit('ssh:connect_log', 'Authentication verified (password).')
    t.flows.stopConnectLog()
    fake.emit('ssh:connect_log', 'late')
    await flush()
    expect(t.flows.connectLog.value.map((l) => [l.message, l.type])).toEqual([['Authentication verified (password).', 'success']])
    expect(t.flows.connectLog.value[0]!.time).toMatch(/^\d\d:\d\d:\d\d$/)
  })
})
