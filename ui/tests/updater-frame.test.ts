import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from '~/app.vue'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const offer = {
  updateAvailable: true, currentVersion: '1.0.5', latestVersion: '1.0.6', downloadUrl: 'https://h/x.AppImage',
  notes: null, pubDate: null, signature: null, platform: 'linux', arch: 'x86_64',
}

async function start(stored: Record<string, string> = {}) {
  localStorage.clear()
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  const shell = installFakeShell({
    app_check_for_updates: () => offer,
    ssh_list_sessions: () => [],
    get_system_fonts: () => [],
    vault_load: () => null,
  })
  document.body.innerHTML = '<div id="teleports"></div>'
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(App, { global: { plugins: [pinia] }, attachTo: document.body })
  return { shell, w }
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

describe('frame: automatic update check and badge', () => {
  it('checks 2,500 ms after start and shows the badge until dismissed', async () => {
    const { shell, w } = await start()
    await vi.advanceTimersByTimeAsync(2400)
    expect(shell.calls.some((c) => c.cmd === 'app_check_for_updates')).toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(shell.calls.filter((c) => c.cmd === 'app_check_for_updates').length).toBe(1)
    await vi.advanceTimersByTimeAsync(0)
    const badge = w.find('button[title="Tarnvale v1.0.6 is available — click to view and install"]')
    expect(badge.text()).toBe('Update v1.0.6')
    await w.find('button[title="Dismiss update notification"]').trigger('click')
    expect(w.find('button[title^="Tarnvale v1.0.6 is available"]').exists()).toBe(false)
    w.unmount()
  })

  it('no check when switched off', async () => {
    const { shell, w } = await start({ tarnvale_auto_check_updates: 'false' })
    await vi.advanceTimersByTimeAsync(5000)
    expect(shell.calls.some((c) => c.cmd === 'app_check_for_updates')).toBe(false)
    w.unmount()
  })
})
