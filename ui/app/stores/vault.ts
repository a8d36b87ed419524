// The master-password vault: secrets of saved connections, encrypted in the page.
// The back end only stores the file's text; the derived key never leaves memory.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invoke } from '~/lib/bridge'
import {
  BACKUP_ERRORS, BOOKMARKS_EVENT, LOCAL_BOOKMARKS_KEY, MAX_BACKUP_CONNECTIONS, MIN_BACKUP_PASSWORD, REMOTE_BOOKMARKS_KEY,
  decryptBackupPayload, encryptBackupPayload, mergeBookmarks, readStoredStringArray, tooManyConnectionsText, type BackupPayload,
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

/** Whether `id` is an own key of a stored map ("__proto__" and "constructor" included). */
function ownKey(map: object, id: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, id)
}

/** A plain object of the map's entries, each an own key whatever its name (never a prototype). */
function entriesRecord<T>(map: ReadonlyMap<string, T>): Record<string, T> {
  return Object.fromEntries(map)
}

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

  async function newRecord(password: string, entries: ReadonlyMap<string, string>) {
    const salt = randomBytes(SALT_BYTES)
    const iterations = vaultConfig.newIterations
    const newKey = await deriveKey(password, salt, iterations)
    const encrypted = new Map<string, EncryptedValue>()
    for (const [id, secret] of entries) encrypted.set(id, await encryptText(secret, newKey))
    const rec: VaultRecord = { version: 1, salt: toBase64(salt), iterations, check: await encryptText(VAULT_CHECK_TEXT, newKey), entries: entriesRecord(encrypted) }
    return { rec, newKey }
  }

  async function setupMasterPassword(password: string): Promise<boolean> {
    const { rec, newKey } = await newRecord(password, new Map())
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
    const plain = new Map<string, string>()
    for (const [id, value] of Object.entries(record.value.entries ?? {})) {
      try {
        plain.set(id, await decryptText(value, key))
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
    return !!record.value?.entries && ownKey(record.value.entries, id)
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
    const entry = record.value?.entries && ownKey(record.value.entries, id) ? record.value.entries[id] : undefined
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
    const secrets = new Map<string, string>()
    const entries = record.value?.entries ?? {}
    if (isInitialized.value && Object.keys(entries).length > 0) {
      if (!key || !isUnlocked.value) {
        if (!(await promptUnlock()) || !key) {
          throw new Error('Unlock your Master Password Vault first to include saved passwords in the backup.')
        }
      }
      for (const [id, value] of Object.entries(record.value?.entries ?? {})) {
        try {
          secrets.set(id, await decryptText(value, key!))
        } catch {
          console.warn('Skipping unreadable vault secret for ' + id + ':')
        }
      }
    }
    const exportedAt = new Date().toISOString()
    const payload: BackupPayload = {
      version: 1, exportedAt, profiles, secrets: entriesRecord(secrets),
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
    return { savedPath: savedPath ?? null, profileCount: profiles.length, secretCount: secrets.size }
  }

  // All or nothing: the file is decrypted and checked, the vault to be is made in memory, the
  // back end reads every profile before it writes any, and only then is the vault written. A wrong
  // password, a damaged file or a refused profile changes nothing.
  async function importEncryptedBackup(text: string, password: string, replaceExisting = false) {
    const payload = await decryptBackupPayload(text, password)
    if (payload.profiles.length > MAX_BACKUP_CONNECTIONS) throw new Error(tooManyConnectionsText(payload.profiles.length))
    const restore = Object.entries(payload.secrets)
      .filter((e): e is [string, string] => e[0] !== '' && typeof e[1] === 'string' && e[1] !== '')
    if (!isInitialized.value) await init()
    let nextRecord: VaultRecord | null = null
    let nextKey: CryptoKey | null = key
    if (restore.length > 0) {
      let base: VaultRecord
      if (!isInitialized.value || !record.value) {
        const made = await newRecord(password, new Map())
        base = made.rec
        nextKey = made.newKey
      } else {
        if (!key || !isUnlocked.value) {
          if (!(await promptUnlock()) || !key) {
            throw new Error('Master Password Vault unlock cancelled. Unlock your vault to restore saved passwords.')
          }
        }
        base = record.value
        nextKey = key
      }
      const entries = new Map<string, EncryptedValue>(replaceExisting || !base.entries ? [] : Object.entries(base.entries))
      for (const [id, secret] of restore) entries.set(id, await encryptText(secret, nextKey!))
      nextRecord = { ...base, entries: entriesRecord(entries) }
    } else if (replaceExisting && isInitialized.value && isUnlocked.value && record.value) {
      nextRecord = { ...record.value, entries: {} }
    }
    const inVault = (id: string) => nextRecord ? ownKey(nextRecord.entries, id) : hasSecretInVault(id)
    const profiles = payload.profiles.map((p: any) => ({ ...p, has_saved_secret: inVault(String(p?.id ?? '')) }))
    const before = nextRecord ? await invoke<unknown[]>('keychain_list_profiles') : null
    const profileCount = await invoke<number>('keychain_import_profiles', { profiles, replaceExisting })
    if (nextRecord) {
      try {
        await invoke('vault_save_file', { content: JSON.stringify(nextRecord, null, 2) })
      } catch (err) {
        // The profiles go back to what they were: no profile claims a secret the vault lacks.
        await invoke('keychain_import_profiles', { profiles: before, replaceExisting: true })
          .catch((undo) => console.error('Failed to put the profiles back after a failed restore:', undo))
        throw err
      }
      record.value = nextRecord
      key = nextKey
      isInitialized.value = true
      isUnlocked.value = true
    }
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
