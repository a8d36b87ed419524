import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import AboutUpdates from '~/components/AboutUpdates.vue'
import { formatBytes } from '~/lib/update-service'
import { useUpdaterStore } from '~/stores/updater'
import { flush, installFakeShell, removeFakeShell, type Handler } from './support/fake-shell'

const offer = (version: string, extra: Record<string, unknown> = {}) => ({
  updateAvailable: true, currentVersion: '1.0.5', latestVersion: version, downloadUrl: `https://h/${version}.AppImage`,
  notes: 'notes', pubDate: null, signature: 'c2ln', platform: 'linux', arch: 'x86_64', ...extra,
})
const upToDate = {
  updateAvailable: false, currentVersion: '1.0.5', latestVersion: '1.0.5', downloadUrl: null, notes: null,
  pubDate: null, signature: null, platform: 'linux', arch: 'x86_64',
}

function setup(handlers: Record<string, Handler> = {}, stored: Record<string, string> = {}) {
  localStorage.clear()
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  const shell = installFakeShell({ app_cancel_update_download: () => null, ...handlers })
  setActivePinia(createPinia())
  return { shell, updater: useUpdaterStore() }
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}))
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

describe('updater store', () => {
  it('dismissal hides the badge until a newer offer or a check by the user', async () => {
    let next = offer('1.0.6')
    const { updater } = setup({ app_check_for_updates: () => next })
    await updater.checkForUpdates({ silent: true })
    expect(updater.showHeaderUpdateBadge).toBe(true)
    expect(updater.statusMessage).toBe('Update v1.0.6 is ready to install.')
    updater.dismissUpdate()
    expect(updater.showHeaderUpdateBadge).toBe(false)
    expect(localStorage.getItem('tarnvale_dismissed_update_version')).toBe('1.0.6')
    await updater.checkForUpdates({ silent: true })
    expect(updater.showHeaderUpdateBadge).toBe(false)
    await updater.checkForUpdates({ silent: false })
    expect(updater.showHeaderUpdateBadge).toBe(true)
    await nextTick()
    expect(localStorage.getItem('tarnvale_dismissed_update_version')).toBeNull()
    updater.dismissUpdate()
    next = offer('1.0.7')
    await updater.checkForUpdates({ silent: true })
    expect(updater.showHeaderUpdateBadge).toBe(true)
  })

  it('check results and failures, silent or not', async () => {
    let answer: () => unknown = () => upToDate
    const { updater } = setup({ app_check_for_updates: () => answer() })
    const pending = updater.checkForUpdates()
    expect(updater.statusMessage).toBe('Checking updates.tarnvale.com for updates...')
    expect(await pending).toEqual(upToDate)
    expect(updater.statusMessage).toBe('Tarnvale v1.0.5 is up to date.')
    expect(updater.lastCheckedAt).not.toBeNull()

    answer = () => { throw 'Update server returned HTTP 503' }
    expect(await updater.checkForUpdates({ silent: true })).toBeNull()
    expect(updater.errorMessage).toBeNull()
    expect(updater.statusMessage).toBe('Tarnvale v1.0.5 is up to date.')
    expect(await updater.checkForUpdates()).toBeNull()
    expect(updater.errorMessage).toBe('Update server returned HTTP 503')
    expect(updater.statusMessage).toBeNull()
    answer = () => { throw '' }
    await updater.checkForUpdates()
    expect(updater.errorMessage).toBe('Unable to check for updates.')
    expect(updater.checking).toBe(false)
  })

  it('download follows progress events; a check meanwhile does not reach the back end', async () => {
    let finish!: (v: unknown) => void
    const { shell, updater } = setup({
      app_check_for_updates: () => offer('2.0.0'),
      app_download_and_install_update: () => new Promise((r) => { finish = r }),
    })
    await updater.checkForUpdates()
    vi.useFakeTimers()
    const done = updater.downloadAndInstallUpdate()
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.calls.at(-1)).toEqual({
      cmd: 'app_download_and_install_update',
      args: { downloadUrl: 'https://h/2.0.0.AppImage', version: '2.0.0', signature: 'c2ln' },
    })
    expect(updater.statusMessage).toBe('Starting download for Tarnvale v2.0.0...')
    shell.emit('app:update-progress', { downloadedBytes: 512, totalBytes: 1024, percent: 50, phase: 'downloading', message: 'Downloading Tarnvale v2.0.0...' })
    expect([updater.downloading, updater.progressPercent, updater.statusMessage]).toEqual([true, 50, 'Downloading Tarnvale v2.0.0...'])
    const calls = shell.calls.length
    expect(await updater.checkForUpdates()).toBeNull()
    expect(shell.calls.length).toBe(calls)
    expect(await updater.downloadAndInstallUpdate()).toBe(false)
    shell.emit('app:update-progress', { downloadedBytes: 1024, totalBytes: 1024, percent: 100, phase: 'installing', message: 'Launching installer and restarting Tarnvale...' })
    expect([updater.downloading, updater.installing]).toEqual([false, true])
    finish('/tmp/x.AppImage')
    expect(await done).toBe(true)
    expect(updater.installing).toBe(true)
    await vi.advanceTimersByTimeAsync(1199)
    expect(updater.installing).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(updater.installing).toBe(false)
    expect(shell.listenerCount('app:update-progress')).toBe(1)
  })

  it('a cancelled download shows nothing; a failed one shows its text', async () => {
    let fail = 'Update download cancelled'
    const { shell, updater } = setup({
      app_check_for_updates: () => offer('2.0.0'),
      app_download_and_install_update: () => Promise.reject(fail),
    })
    await updater.checkForUpdates()
    expect(await updater.downloadAndInstallUpdate()).toBe(false)
    expect([updater.errorMessage, updater.downloading, updater.installing]).toEqual([null, false, false])
    fail = 'Download failed with HTTP status 404'
    expect(await updater.downloadAndInstallUpdate()).toBe(false)
    expect(updater.errorMessage).toBe('Download failed with HTTP status 404')
    await updater.cancelDownload()  // not downloading: nothing sent
    expect(shell.calls.some((c) => c.cmd === 'app_cancel_update_download')).toBe(false)
  })

  it('the automatic-check switch is stored', () => {
    expect(setup({}, { tarnvale_auto_check_updates: 'false' }).updater.autoCheckOnStartup).toBe(false)
    const { updater } = setup()
    expect(updater.autoCheckOnStartup).toBe(true)
  })
})

describe('About page', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [2048, '2 KB'], [1572864, '1.5 MB'], [3 * 1024 ** 3, '3.0 GB'],
  ])('formatBytes(%d) = %s', (n, want) => expect(formatBytes(n)).toBe(want))

  it('shows the offer, draws the bar at least 4% and cancels', async () => {
    const { shell, updater } = setup({
      app_check_for_updates: () => offer('2.0.0'),
      app_download_and_install_update: () => new Promise(() => {}),
    })
    const w = mount(AboutUpdates)
    expect(w.find('[data-current-version]').text()).toBe('v1.0.5')
    await w.find('[data-check-updates]').trigger('click')
    await flush()
    expect(w.find('[data-update-offer]').text()).toContain('Tarnvale v2.0.0 is ready to install')
    await w.find('[data-install-update]').trigger('click')
    await flush()
    shell.emit('app:update-progress', { downloadedBytes: 31457, totalBytes: 1572864, percent: 2, phase: 'downloading', message: 'Downloading Tarnvale v2.0.0...' })
    await nextTick()
    expect(w.find('[data-update-progress]').text()).toContain('Downloading (2%)')
    expect(w.find('[data-update-progress]').text()).toContain('31 KB / 1.5 MB')
    expect(w.find('[data-update-bar]').attributes('style')).toContain('width: 4%')
    await w.find('[data-cancel-download]').trigger('click')
    await flush()
    expect(shell.calls.at(-1)?.cmd).toBe('app_cancel_update_download')
    expect(updater.downloading).toBe(false)
    await w.find('[data-auto-check]').trigger('click')
    expect(localStorage.getItem('tarnvale_auto_check_updates')).toBe('false')
    w.unmount()
  })
})
