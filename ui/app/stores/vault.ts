// The master-password vault: secrets of saved connections, encrypted in the page.
// The back end only stores the file's text; the derived key never leaves memory.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invoke } from '~/lib/bridge'
import {
  BACKUP_ERRORS, BOOKMARKS_EVENT, LOCAL_BOOKMARKS_KEY, MIN_BACKUP_PASSWORD, REMOTE_BOOKMARKS_KEY, decryptBackupPayload,
  encryptBackupPayload, mergeBookmarks, readStoredStringArray, type BackupPayload,
} from '~/lib/backup'
import { local } from '~/lib/storage'
import {
  SALT_BYTES, VAULT_CHECK_TEXT, VAULT_KDF_ITERATIONS, decryptText, deriveKey, encryptText, fromBase64, randomBytes,
  storedIterations, toBase64, VAULT_DAMAGED_SALT, type EncryptedValue,
} from '~/lib/vault-crypto'

export interface VaultRecord {
  version: number
  salt: string
  iterations: number
  check: EncryptedValue
  entries: Record<string, EncryptedValue>
}

export type VaultModalMode = 'setup' | 'unlock' | 'change'

/** Settings read when a new vault is written; tests lower the count to stay fast. */
export const vaultConfig = { newIterations: VAULT_KDF_ITERATIONS }

export const useVaultStore = defineStore('vault', () => {
  const isInitialized = ref(false)
  const isConfigured = computed(() => isInitialized.value)
  const isUnlocked = ref(false)
  const showModal = ref(false)
  const modalMode = ref<VaultModalMode>('unlock')
  const record = ref<VaultRecord | null>(null)
  let key: CryptoKey | null = null
  let waiters: Array<(answer: boolean) => void> = []

  async function persistVault() {
    if (!record.value) return
    await invoke('vault_save_file', { content: JSON.stringify(record.value, null, 2) })
  }

  async function init() {
    try {
      const text = await invoke<string | null>('vault_load_file')
      if (typeof text === 'string') {
        const parsed = JSON.parse(text)
        if (parsed && parsed.version && parsed.salt && parsed.check) {
          record.value = parsed
          isInitialized.value = true
          return
        }
      }
      record.value = null
      isInitialized.value = false
    } catch (err) {
      console.error('Failed to load vault file:', err)
      record.value = null
      isInitialized.value = false
    }
  }

  async function newRecord(password: string, entries: Record<string, string>) {
    const salt = randomBytes(SALT_BYTES)
    const iterations = vaultConfig.newIterations
    const newKey = await deriveKey(password, salt, iterations)
    const encrypted: Record<string, EncryptedValue> = {}
    for (const [id, secret] of Object.entries(entries)) encrypted[id] = await encryptText(secret, newKey)
    const rec: VaultRecord = { version: 1, salt: toBase64(salt), iterations, check: await encryptText(VAULT_CHECK_TEXT, newKey), entries: encrypted }
    return { rec, newKey }
  }

  async function setupMasterPassword(password: string): Promise<boolean> {
    const { rec, newKey } = await newRecord(password, {})
    record.value = rec
    await persistVault()
    key = newKey
    isInitialized.value = true
    isUnlocked.value = true
    return true
  }

  async function unlock(password: string): Promise<boolean> {
    if (!record.value) await init()
    const rec = record.value
    if (!rec) throw new Error('Vault is not initialized. Please set a master password first.')
    const iterations = storedIterations(rec.iterations)
    let salt: Uint8Array<ArrayBuffer>
    try {
      salt = fromBase64(rec.salt)
    } catch {
      throw new Error(VAULT_DAMAGED_SALT)
    }
    const candidate = await deriveKey(password, salt, iterations)
    try {
      if ((await decryptText(rec.check, candidate)) !== VAULT_CHECK_TEXT) return false
    } catch {
      return false
    }
    key = candidate
    isUnlocked.value = true
    return true
  }

  function lock() {
    key = null
    isUnlocked.value = false
  }

  async function changeMasterPassword(current: string, next: string): Promise<boolean> {
    if (!(await unlock(current)) || !key || !record.value) return false
    const plain: Record<string, string> = {}
    for (const [id, value] of Object.entries(record.value.entries ?? {})) {
      try {
        plain[id] = await decryptText(value, key)
      } catch (err) {
        console.warn('Failed to decrypt entry ' + id + ' during password change:', err)
        return false
      }
    }
    const { rec, newKey } = await newRecord(next, plain)
    const oldRecord = record.value
    const oldKey = key
    record.value = rec
    key = newKey
    try {
      await persistVault()
    } catch (err) {
      record.value = oldRecord
      key = oldKey
      throw err
    }
    isUnlocked.value = true
    return true
  }

  async function resetVault(): Promise<boolean> {
    try {
      await invoke('vault_delete_file')
    } catch (err) {
      console.error('Failed to reset vault:', err)
      return false
    }
    record.value = null
    key = null
    isInitialized.value = false
    isUnlocked.value = false
    return true
  }

  function hasSecretInVault(id: string): boolean {
    return !!record.value?.entries && Object.prototype.hasOwnProperty.call(record.value.entries, id)
  }

  async function saveSecret(id: string, secret: string): Promise<boolean> {
    if (!isInitialized.value) await init()
    if (!key || !isUnlocked.value) {
      if (!(await promptUnlock()) || !key) return false
    }
    if (!record.value) return false
    const value = await encryptText(secret, key)
    record.value = { ...record.value, entries: { ...(record.value.entries ?? {}), [id]: value } }
    await persistVault()
    return true
  }

  async function getSecret(id: string): Promise<string | null> {
    if (!isInitialized.value) await init()
    if (!record.value || !hasSecretInVault(id)) return null
    if (!key || !isUnlocked.value) {
      if (!(await promptUnlock()) || !key) return null
    }
    const entry = record.value?.entries?.[id]
    if (!entry) return null
    try {
      return await decryptText(entry, key)
    } catch (err) {
      console.warn('Failed to decrypt secret for profile:', id, err)
      return null
    }
  }

  async function deleteSecret(id: string): Promise<void> {
    if (!isInitialized.value) await init()
    if (!record.value || !hasSecretInVault(id)) return
    const entries = { ...record.value.entries }
    delete entries[id]
    record.value = { ...record.value, entries }
    await persistVault()
  }

  async function promptUnlock(): Promise<boolean> {
    if (!isInitialized.value) await init()
    modalMode.value = record.value ? 'unlock' : 'setup'
    showModal.value = true
    return new Promise<boolean>((resolve) => waiters.push(resolve))
  }

  function resolvePrompt(answer: boolean) {
    showModal.value = false
    const pending = waiters
    waiters = []
    for (const done of pending) done(answer)
  }

  async function exportEncryptedBackup(password: string) {
    if (!password || password.length < MIN_BACKUP_PASSWORD) throw new Error(BACKUP_ERRORS.shortPassword)
    if (!isInitialized.value) await init()
    const profiles = await invoke<any[]>('keychain_list_profiles')
    const secrets: Record<string, string> = {}
    const entries = record.value?.entries ?? {}
    if (isInitialized.value && Object.keys(entries).length > 0) {
      if (!key || !isUnlocked.value) {
        if (!(await promptUnlock()) || !key) {
          throw new Error('Unlock your Master Password Vault first to include saved passwords in the backup.')
        }
      }
      for (const [id, value] of Object.entries(record.value?.entries ?? {})) {
        try {
          secrets[id] = await decryptText(value, key!)
        } catch {
          console.warn('Skipping unreadable vault secret for ' + id + ':')
        }
      }
    }
    const exportedAt = new Date().toISOString()
    const payload: BackupPayload = {
      version: 1, exportedAt, profiles, secrets,
      localBookmarks: readStoredStringArray(LOCAL_BOOKMARKS_KEY),
      remoteBookmarks: readStoredStringArray(REMOTE_BOOKMARKS_KEY),
    }
    const content = await encryptBackupPayload(payload, password)
    const savedPath = await invoke<string | null>('save_file_dialog', {
      defaultName: 'tarnvale-backup-' + exportedAt.slice(0, 10) + '.tarnvale.json',
      content,
      filterName: 'Tarnvale Encrypted Backup (*.json)',
      filterExt: 'json',
    })
    return { savedPath: savedPath ?? null, profileCount: profiles.length, secretCount: Object.keys(secrets).length }
  }

  // The file is decrypted and checked before anything is written: a wrong password or a
  // damaged file changes nothing.
  async function importEncryptedBackup(text: string, password: string, replaceExisting = false) {
    const payload = await decryptBackupPayload(text, password)
    const restore = Object.entries(payload.secrets)
      .filter((e): e is [string, string] => e[0] !== '' && typeof e[1] === 'string' && e[1] !== '')
    if (!isInitialized.value) await init()
    if (restore.length > 0) {
      if (!isInitialized.value) {
        await setupMasterPassword(password)
      } else if (!key || !isUnlocked.value) {
        if (!(await promptUnlock()) || !key) {
          throw new Error('Master Password Vault unlock cancelled. Unlock your vault to restore saved passwords.')
        }
      }
      const rec = record.value!
      const next: Record<string, EncryptedValue> = replaceExisting || !rec.entries ? {} : { ...rec.entries }
      for (const [id, secret] of restore) next[id] = await encryptText(secret, key!)
      record.value = { ...rec, entries: next }
      await persistVault()
    } else if (replaceExisting && isInitialized.value && isUnlocked.value && record.value) {
      record.value = { ...record.value, entries: {} }
      await persistVault()
    }
    const profiles = payload.profiles.map((p: any) => ({ ...p, has_saved_secret: hasSecretInVault(String(p?.id ?? '')) }))
    const profileCount = await invoke<number>('keychain_import_profiles', { profiles, replaceExisting })
    try {
      local.setItem(LOCAL_BOOKMARKS_KEY, JSON.stringify(mergeBookmarks(readStoredStringArray(LOCAL_BOOKMARKS_KEY), payload.localBookmarks, replaceExisting)))
      local.setItem(REMOTE_BOOKMARKS_KEY, JSON.stringify(mergeBookmarks(readStoredStringArray(REMOTE_BOOKMARKS_KEY), payload.remoteBookmarks, replaceExisting)))
      window.dispatchEvent(new CustomEvent(BOOKMARKS_EVENT))
    } catch {
      /* bookmarks are best effort */
    }
    return {
      profileCount,
      secretCount: restore.length,
      bookmarkCount: payload.localBookmarks.length + payload.remoteBookmarks.length,
    }
  }

  return {
    isInitialized, isConfigured, isUnlocked, showModal, modalMode, record,
    init, setupMasterPassword, unlock, lock, changeMasterPassword, resetVault, hasSecretInVault,
    saveSecret, getSecret, deleteSecret, promptUnlock, resolvePrompt, persistVault,
    encryptBackupPayload, decryptBackupPayload, exportEncryptedBackup, importEncryptedBackup,
  }
})
