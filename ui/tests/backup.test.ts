import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  BACKUP_ERRORS, backupConfig, decryptBackupPayload, encryptBackupPayload, tooManyConnectionsText, type BackupPayload,
} from '~/lib/backup'
import { useVaultStore, vaultConfig } from '~/stores/vault'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const PAYLOAD: BackupPayload = {
  version: 1,
  exportedAt: '2026-12-27T04:30:00.000Z',
  profiles: [{ id: 'prof-1', name: 'web', host: 'example.test', has_saved_secret: false }],
  secrets: { 'prof-1': 's3cr3t-ü' },
  localBookmarks: ['/home/me'],
  remoteBookmarks: ['/srv/www', '/etc'],
}

// The back end's side of a backup: the vault file, the profile list and the native dialogs.
function backupShell() {
  const state = {
    vault: null as string | null,
    vaultWrites: 0,
    diskFull: false,
    profiles: [{ id: 'prof-1', name: 'web' }, { id: 'prof-2', name: 'db' }] as any[],
    imported: null as null | { profiles: any[]; replaceExisting: boolean },
    saved: null as null | { defaultName: string; content: string },
  }
  installFakeShell({
    vault_load_file: () => state.vault,
    vault_save_file: ({ content }) => {
      if (state.diskFull) throw 'Failed to write vault file: No space left on device'
      state.vault = content
      state.vaultWrites++
      return null
    },
    keychain_list_profiles: () => state.profiles,
    // As the back end does: every record is read before the list is written; a bad port refuses all.
    keychain_import_profiles: ({ profiles, replaceExisting }) => {
      const bad = profiles.find((p: any) => !(Number.isInteger(p.port ?? 22) && (p.port ?? 22) >= 0 && (p.port ?? 22) <= 65535))
      if (bad) throw `Connection '${bad.name || bad.id}' has an invalid port: ${bad.port}`
      state.imported = { profiles, replaceExisting }
      const kept = replaceExisting ? [] : state.profiles.filter((e) => !profiles.some((p: any) => p.id === e.id))
      state.profiles = [...kept, ...profiles]
      return profiles.length
    },
    save_file_dialog: ({ defaultName, content }) => { state.saved = { defaultName, content }; return '/tmp/' + defaultName },
  })
  return state
}

function fresh() {
  setActivePinia(createPinia())
  return useVaultStore()
}

beforeEach(() => {
  backupConfig.newIterations = 10_000
  vaultConfig.newIterations = 10_000
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  backupConfig.newIterations = 600_000
  vaultConfig.newIterations = 600_000
  removeFakeShell()
})

describe('backup file format', () => {
  it('writes the documented members with 600,000 iterations and round-trips the payload', async () => {
    backupConfig.newIterations = 600_000
    const text = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    const file = JSON.parse(text)
    expect(text).toBe(JSON.stringify(file, null, 2))
    expect(Object.keys(file)).toEqual(['app', 'format', 'version', 'exportedAt', 'kdf', 'cipher', 'iterations', 'salt', 'iv', 'ciphertext'])
    expect([file.format, file.iterations, file.kdf, file.cipher, file.exportedAt])
      .toEqual(['tarnvale-encrypted-backup', 600_000, 'PBKDF2-HMAC-SHA256', 'AES-256-GCM', PAYLOAD.exportedAt])
    expect(text).not.toContain('s3cr3t')
    expect(text).not.toContain('backup-pw')
    expect(await decryptBackupPayload(text, 'backup-pw')).toEqual(PAYLOAD)
  })

  it('reads a file written with the earlier count of 100,000', async () => {
    backupConfig.newIterations = 100_000
    const text = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    expect(JSON.parse(text).iterations).toBe(100_000)
    expect((await decryptBackupPayload(text, 'backup-pw')).secrets).toEqual(PAYLOAD.secrets)
  })

  it('refuses damaged files and wrong passwords with the texts the dialog shows', async () => {
    const good = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    const file = JSON.parse(good)
    const edit = (change: Record<string, unknown>) => JSON.stringify({ ...file, ...change })
    const flipped = file.ciphertext[5] === 'A' ? 'B' : 'A'
    const cases: Array<[string, string, string, string]> = [
      ['empty password', good, '', BACKUP_ERRORS.noPassword],
      ['not JSON', '{"format":', 'backup-pw', BACKUP_ERRORS.notJson],
      ['another format', edit({ format: 'other' }), 'backup-pw', BACKUP_ERRORS.notBackup],
      ['salt not text', edit({ salt: 5 }), 'backup-pw', BACKUP_ERRORS.notBackup],
      ['count below range', edit({ iterations: 9_999 }), 'backup-pw', BACKUP_ERRORS.badKdf],
      ['count above range', edit({ iterations: 10_000_001 }), 'backup-pw', BACKUP_ERRORS.badKdf],
      ['wrong password', good, 'wrong-pw', BACKUP_ERRORS.badPassword],
      ['tampered ciphertext', edit({ ciphertext: file.ciphertext.slice(0, 5) + flipped + file.ciphertext.slice(6) }), 'backup-pw', BACKUP_ERRORS.badPassword],
      ['bad base64', edit({ iv: '***' }), 'backup-pw', BACKUP_ERRORS.badPassword],
    ]
    for (const [what, text, pw, message] of cases) {
      await expect(decryptBackupPayload(text, pw), what).rejects.toThrow(message)
    }
    await expect(encryptBackupPayload(PAYLOAD, 'abc')).rejects.toThrow(BACKUP_ERRORS.shortPassword)
  })
})

describe('export and import through the vault store', () => {
  it('exports profiles, secrets and bookmarks, and a fresh machine restores them into a new vault', async () => {
    const state = backupShell()
    localStorage.setItem('tarnvale_local_bookmarks', JSON.stringify(['/home/me']))
    localStorage.setItem('tarnvale_remote_bookmarks', 'not json')
    let v = fresh()
    await v.setupMasterPassword('master-pw')
    await v.saveSecret('prof-1', 'pw-one')
    const result = await v.exportEncryptedBackup('backup-pw')
    expect(result).toEqual({ savedPath: expect.stringMatching(/^\/tmp\/tarnvale-backup-\d{4}-\d\d-\d\d\.tarnvale\.json$/), profileCount: 2, secretCount: 1 })
    const backup = state.saved!.content

    // A new machine: no vault, no bookmarks.
    state.vault = null
    localStorage.clear()
    localStorage.setItem('tarnvale_local_bookmarks', JSON.stringify(['/home/me', '/mnt']))
    v = fresh()
    const events: string[] = []
    window.addEventListener('tarnvale:bookmarks-updated', () => events.push('updated'), { once: true })
    expect(await v.importEncryptedBackup(backup, 'backup-pw')).toEqual({ profileCount: 2, secretCount: 1, bookmarkCount: 1 })
    expect(state.imported!.profiles.map((p) => [p.id, p.has_saved_secret])).toEqual([['prof-1', true], ['prof-2', false]])
    expect(JSON.parse(localStorage.getItem('tarnvale_local_bookmarks')!)).toEqual(['/home/me', '/mnt'])
    expect(events).toEqual(['updated'])
    // The backup password became the master password of the new vault.
    v.lock()
    expect(await v.unlock('backup-pw')).toBe(true)
    expect(await v.getSecret('prof-1')).toBe('pw-one')
  })

  it('a wrong password or a damaged file changes nothing', async () => {
    const state = backupShell()
    const backup = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    localStorage.setItem('tarnvale_remote_bookmarks', JSON.stringify(['/keep']))
    const v = fresh()
    await expect(v.importEncryptedBackup(backup, 'wrong-pw', true)).rejects.toThrow(BACKUP_ERRORS.badPassword)
    await expect(v.importEncryptedBackup(backup.replace('"iterations": 10000', '"iterations": 5'), 'backup-pw', true))
      .rejects.toThrow(BACKUP_ERRORS.badKdf)
    expect([state.vault, state.vaultWrites, state.imported]).toEqual([null, 0, null])
    expect(localStorage.getItem('tarnvale_remote_bookmarks')).toBe(JSON.stringify(['/keep']))
  })

  it('a locked vault asks to be unlocked; a refusal imports nothing', async () => {
    const state = backupShell()
    const backup = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    let v = fresh()
    await v.setupMasterPassword('master-pw')
    const writes = state.vaultWrites
    v = fresh()
    await v.init()
    const pending = v.importEncryptedBackup(backup, 'backup-pw')
    await vi.waitFor(() => expect(v.showModal).toBe(true))
    v.resolvePrompt(false)
    await expect(pending).rejects.toThrow('Master Password Vault unlock cancelled. Unlock your vault to restore saved passwords.')
    expect([state.vaultWrites, state.imported]).toEqual([writes, null])
  })

  it('replace drops the existing secrets and bookmarks; merge keeps them, first occurrence first', async () => {
    const state = backupShell()
    const backup = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    const v = fresh()
    await v.setupMasterPassword('master-pw')
    await v.saveSecret('prof-9', 'old')
    localStorage.setItem('tarnvale_remote_bookmarks', JSON.stringify(['/etc', '/old']))
    await v.importEncryptedBackup(backup, 'backup-pw', false)
    expect(Object.keys(v.record!.entries).sort()).toEqual(['prof-1', 'prof-9'])
    expect(JSON.parse(localStorage.getItem('tarnvale_remote_bookmarks')!)).toEqual(['/etc', '/old', '/srv/www'])
    await v.importEncryptedBackup(backup, 'backup-pw', true)
    expect(Object.keys(v.record!.entries)).toEqual(['prof-1'])
    expect(JSON.parse(localStorage.getItem('tarnvale_remote_bookmarks')!)).toEqual(['/srv/www', '/etc'])
    expect(state.imported!.replaceExisting).toBe(true)
  })

  it('restores nothing when the back end refuses one profile, and names it', async () => {
    const backup = await encryptBackupPayload({
      ...PAYLOAD,
      profiles: [PAYLOAD.profiles[0], { id: 'prof-2', name: 'db', host: 'db.test', port: 99999 }],
      secrets: { 'prof-1': 'pw-one', 'prof-2': 'pw-two' },
    }, 'backup-pw')
    // A fresh machine, and one with an unlocked vault of its own.
    for (const withVault of [false, true]) {
      const state = backupShell()
      localStorage.setItem('tarnvale_remote_bookmarks', JSON.stringify(['/keep']))
      const v = fresh()
      if (withVault) {
        await v.setupMasterPassword('master-pw')
        await v.saveSecret('prof-9', 'old')
      }
      const [vaultText, writes, profiles] = [state.vault, state.vaultWrites, state.profiles]
      await expect(v.importEncryptedBackup(backup, 'backup-pw', true)).rejects.toBe("Connection 'db' has an invalid port: 99999")
      expect([state.vault, state.vaultWrites, state.profiles, state.imported]).toEqual([vaultText, writes, profiles, null])
      expect(v.isInitialized).toBe(withVault)
      expect(Object.keys(v.record?.entries ?? {})).toEqual(withVault ? ['prof-9'] : [])
      expect(localStorage.getItem('tarnvale_remote_bookmarks')).toBe(JSON.stringify(['/keep']))
    }
  })

  it('puts the profiles back when the vault cannot be written', async () => {
    const state = backupShell()
    const backup = await encryptBackupPayload(PAYLOAD, 'backup-pw')
    const before = state.profiles
    state.diskFull = true
    const v = fresh()
    await expect(v.importEncryptedBackup(backup, 'backup-pw')).rejects.toBe('Failed to write vault file: No space left on device')
    expect(state.profiles).toEqual(before)
    expect([state.vault, v.isInitialized]).toEqual([null, false])
  })

  it('keeps ids named like members of every object through export, import and a password change', async () => {
    const state = backupShell()
    state.profiles = ['__proto__', 'constructor', 'toString'].map((id) => ({ id, name: id, host: 'h.test' }))
    let v = fresh()
    await v.setupMasterPassword('master-pw')
    for (const p of state.profiles) await v.saveSecret(p.id, 'pw-' + p.id)
    await v.exportEncryptedBackup('backup-pw')
    const backup = state.saved!.content
    const payload = await decryptBackupPayload(backup, 'backup-pw')
    expect(Object.keys(payload.secrets)).toEqual(['__proto__', 'constructor', 'toString'])

    state.vault = null
    state.profiles = []
    v = fresh()
    expect(await v.importEncryptedBackup(backup, 'backup-pw')).toMatchObject({ profileCount: 3, secretCount: 3 })
    expect(state.imported!.profiles.map((p) => [p.id, p.has_saved_secret])).toEqual([['__proto__', true], ['constructor', true], ['toString', true]])
    expect(Object.keys(JSON.parse(state.vault!).entries)).toEqual(['__proto__', 'constructor', 'toString'])
    expect(await v.changeMasterPassword('backup-pw', 'next-pw')).toBe(true)
    v = fresh()
    expect(await v.unlock('next-pw')).toBe(true)
    for (const id of ['__proto__', 'constructor', 'toString']) expect(await v.getSecret(id)).toBe('pw-' + id)
    expect(v.hasSecretInVault('hasOwnProperty')).toBe(false)
    expect(await v.getSecret('valueOf')).toBeNull()
  })

  it('refuses a backup of absurd size with a plain message before anything is written', async () => {
    const state = backupShell()
    const profiles = Array.from({ length: 20_000 }, (_, i) => ({ id: `p${i}`, name: `n${i}`, host: 'h.test' }))
    const backup = await encryptBackupPayload({ ...PAYLOAD, profiles }, 'backup-pw')
    const v = fresh()
    await expect(v.importEncryptedBackup(backup, 'backup-pw')).rejects.toThrow(tooManyConnectionsText(20_000))
    expect(tooManyConnectionsText(20_000)).toBe('This backup holds 20,000 connections; at most 5,000 can be restored. Nothing was restored.')
    expect([state.vault, state.vaultWrites, state.imported]).toEqual([null, 0, null])
  })
})
