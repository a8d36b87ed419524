// The encrypted backup file: saved connections, vault secrets and bookmarks in one
// password-protected JSON file (PBKDF2-HMAC-SHA256 and AES-256-GCM of the web view).
import {
  DEFAULT_KDF_ITERATIONS, MAX_KDF_ITERATIONS, MIN_KDF_ITERATIONS, SALT_BYTES, VAULT_KDF_ITERATIONS,
  decryptText, deriveKey, encryptText, fromBase64, randomBytes, toBase64,
} from '~/lib/vault-crypto'
import { local, type SafeStorage } from '~/lib/storage'

export const BACKUP_FORMAT = 'tarnvale-encrypted-backup'
export const MIN_BACKUP_PASSWORD = 4
export const LOCAL_BOOKMARKS_KEY = 'tarnvale_local_bookmarks'
export const REMOTE_BOOKMARKS_KEY = 'tarnvale_remote_bookmarks'
export const BOOKMARKS_EVENT = 'tarnvale:bookmarks-updated'

/** Settings read when a new backup is written; tests lower the count to stay fast. */
export const backupConfig = { newIterations: VAULT_KDF_ITERATIONS }

export const BACKUP_ERRORS = {
  shortPassword: 'Backup password must be at least 4 characters long.',
  noPassword: 'Please enter the backup password.',
  notJson: 'Selected file is not valid JSON.',
  notBackup: 'Selected file is not a valid Tarnvale encrypted backup.',
  badKdf: 'Backup file has unsupported key derivation parameters.',
  badPassword: 'Incorrect backup password or corrupted backup file.',
  malformed: 'Decrypted backup content is malformed.',
  noProfiles: 'Backup payload is missing connection profiles.',
} as const

/** The most connections one restore takes: far beyond any real list, short of one that would stall the page. */
export const MAX_BACKUP_CONNECTIONS = 5_000

export function tooManyConnectionsText(count: number): string {
  return `This backup holds ${count.toLocaleString('en-US')} connections; at most ${MAX_BACKUP_CONNECTIONS.toLocaleString('en-US')} can be restored. Nothing was restored.`
}

export interface BackupPayload {
  version: 1
  exportedAt: string
  profiles: unknown[]
  secrets: Record<string, unknown>
  localBookmarks: string[]
  remoteBookmarks: string[]
}

function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []
}

/** A stored bookmark list: its text elements; anything unreadable is an empty list. */
export function readStoredStringArray(key: string, storage: SafeStorage = local): string[] {
  try {
    const raw = storage.getItem(key)
    return raw === null ? [] : textsOf(JSON.parse(raw))
  } catch {
    return []
  }
}

/** Without duplicates, first occurrence kept. */
export function mergeBookmarks(stored: string[], incoming: string[], replace: boolean): string[] {
  return [...new Set(replace ? incoming : [...stored, ...incoming])]
}

export async function encryptBackupPayload(payload: BackupPayload, password: string): Promise<string> {
  if (!password || password.length < MIN_BACKUP_PASSWORD) throw new Error(BACKUP_ERRORS.shortPassword)
  const salt = randomBytes(SALT_BYTES)
  const iterations = backupConfig.newIterations
  const sealed = await encryptText(JSON.stringify(payload), await deriveKey(password, salt, iterations))
  const file = {
    app: 'Tarnvale',
    format: BACKUP_FORMAT,
    version: 1,
    exportedAt: payload.exportedAt,
    kdf: 'PBKDF2-HMAC-SHA256',
    cipher: 'AES-256-GCM',
    iterations,
    salt: toBase64(salt),
    iv: sealed.iv,
    ciphertext: sealed.ciphertext,
  }
  return JSON.stringify(file, null, 2)
}

/** The count a file asks for; a count outside the accepted range marks the file as damaged. */
export function backupIterations(value: unknown): number {
  const n = typeof value === 'number' ? Math.trunc(value) : DEFAULT_KDF_ITERATIONS
  if (!Number.isFinite(n) || n < MIN_KDF_ITERATIONS || n > MAX_KDF_ITERATIONS) throw new Error(BACKUP_ERRORS.badKdf)
  return n
}

export async function decryptBackupPayload(text: string, password: string, now: () => Date = () => new Date()): Promise<BackupPayload> {
  if (!password) throw new Error(BACKUP_ERRORS.noPassword)
  let file: any
  try {
    file = JSON.parse(text)
  } catch {
    throw new Error(BACKUP_ERRORS.notJson)
  }
  if (!file || typeof file !== 'object' || file.format !== BACKUP_FORMAT
    || typeof file.salt !== 'string' || typeof file.iv !== 'string' || typeof file.ciphertext !== 'string') {
    throw new Error(BACKUP_ERRORS.notBackup)
  }
  const iterations = backupIterations(file.iterations)
  let plain: string
  try {
    const key = await deriveKey(password, fromBase64(file.salt), iterations)
    plain = await decryptText({ iv: file.iv, ciphertext: file.ciphertext }, key)
  } catch {
    throw new Error(BACKUP_ERRORS.badPassword)
  }
  let inner: any
  try {
    inner = JSON.parse(plain)
  } catch {
    throw new Error(BACKUP_ERRORS.malformed)
  }
  if (!inner || typeof inner !== 'object' || !Array.isArray(inner.profiles)) throw new Error(BACKUP_ERRORS.noProfiles)
  return {
    version: 1,
    exportedAt: typeof inner.exportedAt === 'string' ? inner.exportedAt : now().toISOString(),
    profiles: inner.profiles,
    secrets: inner.secrets && typeof inner.secrets === 'object' && !Array.isArray(inner.secrets) ? inner.secrets : {},
    localBookmarks: textsOf(inner.localBookmarks),
    remoteBookmarks: textsOf(inner.remoteBookmarks),
  }
}

/** "n profile(s) and m vault credential(s)" as the backup messages word it. */
export function countsText(profiles: number, secrets: number): string {
  return `${profiles} profile${profiles === 1 ? '' : 's'} and ${secrets} vault credential${secrets === 1 ? '' : 's'}.`
}
