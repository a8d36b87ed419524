// Key derivation and authenticated encryption of the vault (standard web cryptography only).

export const DEFAULT_KDF_ITERATIONS = 100_000
/** Iteration count written into every new vault. */
export const VAULT_KDF_ITERATIONS = 600_000
/** Counts accepted from a stored file; anything else marks the file as damaged. */
export const MIN_KDF_ITERATIONS = 10_000
export const MAX_KDF_ITERATIONS = 10_000_000
export const SALT_BYTES = 16
export const IV_BYTES = 12
export const VAULT_CHECK_TEXT = 'tarnvale-vault-check-v1!'

export interface EncryptedValue {
  iv: string
  ciphertext: string
}

export function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const s = atob(text)
  const out = new Uint8Array(s.length)
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i)
  return out
}

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(n))
}

// The count is always explicit: new files use VAULT_KDF_ITERATIONS, stored ones storedIterations().
export async function deriveKey(password: string, salt: Uint8Array<ArrayBuffer>, iterations: number): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveKey'])
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', salt, iterations, hash: 'SHA-256' },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  )
}

export async function encryptText(text: string, key: CryptoKey): Promise<EncryptedValue> {
  const iv = randomBytes(IV_BYTES)
  const data = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, new TextEncoder().encode(text))
  return { iv: toBase64(iv), ciphertext: toBase64(new Uint8Array(data)) }
}

export async function decryptText(value: EncryptedValue, key: CryptoKey): Promise<string> {
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: fromBase64(value.iv), tagLength: 128 },
    key,
    fromBase64(value.ciphertext),
  )
  return new TextDecoder().decode(plain)
}

export const VAULT_DAMAGED_ITERATIONS = 'The vault file is damaged: its key-derivation iteration count is out of range.'
export const VAULT_DAMAGED_SALT = 'The vault file is damaged: its salt is not valid Base64.'

/** The iteration count to derive with for a stored record; throws for a damaged count. */
export function storedIterations(value: unknown): number {
  if (value === undefined || value === null || value === 0) return DEFAULT_KDF_ITERATIONS
  if (typeof value !== 'number' || !Number.isInteger(value) || value < MIN_KDF_ITERATIONS || value > MAX_KDF_ITERATIONS) {
    throw new Error(VAULT_DAMAGED_ITERATIONS)
  }
  return value
}
