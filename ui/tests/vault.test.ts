import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { VAULT_DAMAGED_ITERATIONS, decryptText, deriveKey, fromBase64, storedIterations } from '~/lib/vault-crypto'
import { useVaultStore, vaultConfig } from '~/stores/vault'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

// An in-memory vault file behind the vault_* commands.
function vaultShell(initial: string | null = null) {
  const file = { content: initial as string | null, writes: 0, failWrite: false }
  const fake = installFakeShell({
    vault_load_file: () => file.content,
    vault_save_file: ({ content }) => {
      if (file.failWrite) throw 'Failed to write temporary file'
      file.writes++
      file.content = content
      return null
    },
    vault_delete_file: () => { file.content = null; return null },
  })
  return { file, fake }
}

function fresh() {
  setActivePinia(createPinia())
  return useVaultStore()
}

beforeEach(() => {
  vaultConfig.newIterations = 10_000
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vaultConfig.newIterations = 600_000
  removeFakeShell()
})

describe('vault', () => {
  it('a new vault has the documented layout with 600,000 iterations', async () => {
    vaultConfig.newIterations = 600_000
    const { file } = vaultShell()
    const v = fresh()
    await v.init()
    expect(v.isInitialized).toBe(false)
    expect(await v.setupMasterPassword('hunter22')).toBe(true)
    const text = file.content!
    const rec = JSON.parse(text)
    expect(text).toBe(JSON.stringify(rec, null, 2))
    expect(Object.keys(rec)).toEqual(['version', 'salt', 'iterations', 'check', 'entries'])
    expect(Object.keys(rec.check)).toEqual(['iv', 'ciphertext'])
    expect([rec.version, rec.iterations, rec.salt.length, rec.check.iv.length, fromBase64(rec.check.ciphertext).length])
      .toEqual([1, 600_000, 24, 16, 24 + 16])
    expect(rec.entries).toEqual({})
    expect([v.isInitialized, v.isUnlocked]).toEqual([true, true])
    expect(text).not.toContain('hunter22')
  })

  it('restart: locked but answering hasSecretInVault; unlock right and wrong; secrets round-trip', async () => {
    const { file } = vaultShell()
    let v = fresh()
    await v.setupMasterPassword('pass')
    expect(await v.saveSecret('prof-1', 's3cr3t')).toBe(true)
    expect(file.content).not.toContain('s3cr3t')
    v = fresh()
    await v.init()
    expect([v.isInitialized, v.isUnlocked, v.hasSecretInVault('prof-1'), v.hasSecretInVault('x')]).toEqual([true, false, true, false])
    expect(await v.getSecret('x')).toBeNull()
    expect(v.showModal).toBe(false)
    expect(await v.unlock('wrong')).toBe(false)
    expect(v.isUnlocked).toBe(false)
    expect(await v.unlock('pass')).toBe(true)
    expect(await v.getSecret('prof-1')).toBe('s3cr3t')
    v.lock()
    const writes = file.writes
    await v.deleteSecret('prof-1')
    expect([v.hasSecretInVault('prof-1'), file.writes, v.showModal]).toEqual([false, writes + 1, false])
    expect(sessionStorage.length + localStorage.length).toBe(0)
  })

  it.each([
    [undefined, 100_000], [0, 100_000], [null, 100_000], [10_000, 10_000], [600_000, 600_000], [10_000_000, 10_000_000],
    [9_999, 'damaged'], [10_000_001, 'damaged'], [15_000.5, 'damaged'], ['100000', 'damaged'], [-1, 'damaged'],
  ])('stored iterations %o derive with %o', (stored, want) => {
    if (want === 'damaged') expect(() => storedIterations(stored)).toThrow(VAULT_DAMAGED_ITERATIONS)
    else expect(storedIterations(stored)).toBe(want)
  })

  it('a legacy file without iterations unlocks with 100,000; an out-of-range count is a damaged vault', async () => {
    const { file } = vaultShell()
    vaultConfig.newIterations = 100_000
    await fresh().setupMasterPassword('pw')
    const rec = JSON.parse(file.content!)
    delete rec.iterations
    file.content = JSON.stringify(rec)
    let v = fresh()
    await v.init()
    expect(await v.unlock('pw')).toBe(true)
    rec.iterations = 1000
    file.content = JSON.stringify(rec)
    v = fresh()
    await v.init()
    await expect(v.unlock('pw')).rejects.toThrow(VAULT_DAMAGED_ITERATIONS)
    expect(v.isUnlocked).toBe(false)
  })

  it.each([['not json'], [JSON.stringify({ version: 1, salt: 'x' })], [JSON.stringify({ salt: 'x', check: {} })]])(
    'an unusable file %s counts as no vault', async (content) => {
      vaultShell(content)
      const v = fresh()
      await v.init()
      expect(v.isInitialized).toBe(false)
      await expect(v.unlock('x')).rejects.toThrow('Vault is not initialized. Please set a master password first.')
    },
  )

  it('change password re-encrypts with a new salt and fresh IVs; works while locked', async () => {
    const { file } = vaultShell()
    let v = fresh()
    await v.setupMasterPassword('old1')
    await v.saveSecret('a', 'alpha')
    await v.saveSecret('b', 'beta')
    const before = JSON.parse(file.content!)
    vaultConfig.newIterations = 600_000
    v = fresh()
    await v.init()
    expect(await v.changeMasterPassword('nope', 'new1')).toBe(false)
    expect(file.content).toBe(JSON.stringify(before, null, 2))
    expect(await v.changeMasterPassword('old1', 'new1')).toBe(true)
    const after = JSON.parse(file.content!)
    expect(after.iterations).toBe(600_000)
    expect(after.salt).not.toBe(before.salt)
    expect(after.check.iv).not.toBe(before.check.iv)
    expect(after.entries.a.iv).not.toBe(before.entries.a.iv)
    expect(after.entries.b.iv).not.toBe(before.entries.b.iv)
    const k = await deriveKey('new1', fromBase64(after.salt), after.iterations)
    expect(await decryptText(after.entries.b, k)).toBe('beta')
    v = fresh()
    await v.init()
    expect(await v.unlock('old1')).toBe(false)
  }, 30_000) // several 600,000-iteration key derivations: slow on a loaded machine

  it('a failed write during change restores the old record and key', async () => {
    const { file } = vaultShell()
    const v = fresh()
    await v.setupMasterPassword('old1')
    await v.saveSecret('a', 'alpha')
    const before = file.content
    file.failWrite = true
    await expect(v.changeMasterPassword('old1', 'new1')).rejects.toBe('Failed to write temporary file')
    file.failWrite = false
    expect(file.content).toBe(before)
    expect(await v.getSecret('a')).toBe('alpha')
    expect(JSON.stringify(v.record, null, 2)).toBe(before)
  })

  it('concurrent prompts share one dialog and one answer; cancel leaves the vault locked', async () => {
    vaultShell()
    const v = fresh()
    await v.setupMasterPassword('pw')
    await v.saveSecret('a', 'alpha')
    v.lock()
    const p1 = v.getSecret('a')
    const p2 = v.saveSecret('b', 'beta')
    await vi.waitFor(() => expect(v.showModal).toBe(true))
    expect(v.modalMode).toBe('unlock')
    v.resolvePrompt(false)
    expect(await Promise.all([p1, p2])).toEqual([null, false])
    expect(v.isUnlocked).toBe(false)
    const p3 = v.getSecret('a')
    const p4 = v.getSecret('a')
    await vi.waitFor(() => expect(v.showModal).toBe(true))
    expect(await v.unlock('pw')).toBe(true)
    v.resolvePrompt(true)
    expect(await Promise.all([p3, p4])).toEqual(['alpha', 'alpha'])
  })

  it('saveSecret without a vault prompts in setup mode; cancelling writes nothing; reset forgets all', async () => {
    const { file } = vaultShell()
    const v = fresh()
    const p = v.saveSecret('a', 'x')
    await vi.waitFor(() => expect(v.showModal).toBe(true))
    expect(v.modalMode).toBe('setup')
    v.resolvePrompt(false)
    expect(await p).toBe(false)
    expect(file.writes).toBe(0)
    await v.setupMasterPassword('pw')
    expect(await v.resetVault()).toBe(true)
    expect([v.isInitialized, v.isUnlocked, v.record, file.content]).toEqual([false, false, null, null])
  })
})
