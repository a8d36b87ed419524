import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import MasterPasswordModal from '~/components/MasterPasswordModal.vue'
import { useVaultStore, vaultConfig } from '~/stores/vault'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

let file: string | null = null
beforeEach(() => {
  vaultConfig.newIterations = 10_000
  file = null
  installFakeShell({
    vault_load_file: () => file,
    vault_save_file: ({ content }) => { file = content; return null },
    vault_delete_file: () => { file = null; return null },
  })
  setActivePinia(createPinia())
})
afterEach(() => {
  vaultConfig.newIterations = 600_000
  removeFakeShell()
})

async function settle() {
  for (let i = 0; i < 5; i++) { await flush(); await nextTick() }
}

describe('MasterPasswordModal', () => {
  it('setup refuses short and mismatched passwords, then creates the vault and answers the prompt', async () => {
    const vault = useVaultStore()
    const w = mount(MasterPasswordModal)
    const answer = vault.promptUnlock()
    await settle()
    expect(w.text()).toContain('Create Master Password')
    const inputs = w.findAll('input[type="password"]')
    expect(inputs).toHaveLength(2)
    await inputs[0]!.setValue('abc')
    await inputs[1]!.setValue('abc')
    await w.find('form').trigger('submit')
    expect(w.text()).toContain('Master password must be at least 4 characters long')
    await inputs[0]!.setValue('abcd')
    await w.find('form').trigger('submit')
    expect(w.text()).toContain('Passwords do not match')
    await inputs[1]!.setValue('abcd')
    await w.find('form').trigger('submit')
    expect(await answer).toBe(true)
    await settle()
    expect(JSON.parse(file!).version).toBe(1)
    expect(w.find('form').exists()).toBe(false)
  })

  it('text typed while the dialog is still settling is kept, not selected and typed over', async () => {
    const vault = useVaultStore()
    const w = mount(MasterPasswordModal, { attachTo: document.body })
    void vault.promptUnlock()
    await settle()
    const input = w.find('input[type="password"]').element as HTMLInputElement
    expect(document.activeElement).toBe(input)
    input.value = 'bac'
    input.setSelectionRange(3, 3)
    await new Promise((r) => setTimeout(r, 150))
    expect([input.value, input.selectionStart, input.selectionEnd]).toEqual(['bac', 3, 3])
    w.unmount()
  })

  it('unlock says "Incorrect master password"; forgot + reset switches to setup with empty inputs; Escape cancels', async () => {
    const vault = useVaultStore()
    await vault.setupMasterPassword('right1')
    vault.lock()
    const w = mount(MasterPasswordModal)
    const answer = vault.promptUnlock()
    await settle()
    expect(w.text()).toContain('Unlock Password Vault')
    await w.find('input[type="password"]').setValue('bad')
    await w.find('form').trigger('submit')
    await vi.waitFor(() => expect(w.text()).toContain('Incorrect master password'))
    await w.findAll('button').find((b) => b.text() === 'Forgot master password?')!.trigger('click')
    expect(w.text()).toContain('Reset Master Password Vault?')
    expect(w.find('button[type="submit"]').attributes('disabled')).toBeDefined()
    await w.findAll('button').find((b) => b.text() === 'Confirm & Reset')!.trigger('click')
    await vi.waitFor(() => expect(vault.modalMode).toBe('setup'))
    await settle()
    expect(w.text()).toContain('Create Master Password')
    expect(w.text()).not.toContain('Incorrect master password')
    expect((w.find('input[type="password"]').element as HTMLInputElement).value).toBe('')
    expect(file).toBeNull()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(await answer).toBe(false)
    vi.restoreAllMocks()
  })
})
