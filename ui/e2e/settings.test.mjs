// The settings window of the generated page in Chromium against a mocked shell bridge: every
// tab opens, font size and theme apply at once, a recorded shortcut is stored and persists.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { pageSuite, ready } from './page-support.mjs'

const SHOTS = process.env.TARNVALE_UI_SHOTS || '/tmp/tarnvale-ui-shots'
const TABS = ['themes', 'appearance', 'keymap', 'transfers', 'security', 'protocols', 'developer', 'about']

function mockShell() {
  const answers = {
    vault_load_file: () => null,
    ssh_list_sessions: () => [],
    keychain_list_profiles: () => [],
    get_system_fonts: () => [{ name: 'DejaVu Sans Mono', is_monospace: true }, { name: 'Cantarell', is_monospace: false }],
  }
  window.__TARNVALE_IPC__ = {
    async invoke(cmd, args) {
      const a = answers[cmd]
      if (!a) throw `Unknown command: ${cmd}`
      return a(args ?? {})
    },
    listen: () => 1,
    unlisten() {},
    createChannel: () => 1,
    dropChannel() {},
    async window(op) {
      return op === 'isMaximized' ? false : null
    },
    appVersion: () => '1.0.5',
  }
}

describe('settings window in Chromium', { skip: !ready && 'needs .output/public and Chromium' }, () => {
  const suite = pageSuite(SHOTS)

  async function openPage() {
    const page = await suite.browser.newPage({ viewport: { width: 1280, height: 800 } })
    await page.addInitScript(mockShell)
    await page.goto(suite.server.base)
    await page.waitForSelector('body')
    await page.keyboard.press('Control+Shift+P')
    await page.waitForSelector('[data-settings-modal]')
    return page
  }

  it('every tab opens with its own section', async () => {
    const page = await openPage()
    for (const tab of TABS) {
      await page.click(`[data-settings-tab="${tab}"]`)
      await page.waitForSelector(`[data-settings-section="${tab}"]`)
      const text = await page.textContent(`[data-settings-section="${tab}"]`)
      assert.ok(text.trim().length > 40, `${tab} shows its controls`)
      await page.screenshot({ path: `${SHOTS}/settings-${tab}.png` })
    }
    await page.close()
  })

  it('the interface text size and the theme apply at once and survive a reload', async () => {
    const page = await openPage()
    await page.click('[data-settings-tab="appearance"]')
    await page.$eval('[data-ui-font-size]', (el) => { el.value = '16'; el.dispatchEvent(new Event('input', { bubbles: true })) })
    const scale = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-font-scale').trim())
    assert.equal(scale, '1.3333')
    await page.click('[data-settings-tab="themes"]')
    const before = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-bg-app').trim())
    const other = await page.$$eval('[data-theme-card]', (cards) => cards.map((c) => c.getAttribute('data-theme-card')).find((id) => id !== 'default'))
    await page.click(`[data-theme-card="${other}"]`)
    const after = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-bg-app').trim())
    assert.notEqual(after, before)
    await page.reload()
    const kept = await page.evaluate(() => [localStorage.getItem('tarnvale_theme_id'), getComputedStyle(document.documentElement).getPropertyValue('--ui-font-scale').trim()])
    assert.deepEqual(kept, [other, '1.3333'])
    await page.close()
  })

  it('records a shortcut from the keyboard and warns when another action has it', async () => {
    const page = await openPage()
    await page.click('[data-settings-tab="keymap"]')
    await page.click('[data-keymap-row="newFolder"] [data-keymap-edit]')
    await page.keyboard.down('Shift')
    assert.match(await page.textContent('[data-keymap-row="newFolder"] [data-recording]'), /Shift\+\.\.\./)
    await page.keyboard.press('F5')
    await page.keyboard.up('Shift')
    assert.equal(await page.textContent('[data-keymap-row="newFolder"] [data-shortcut]'), 'Shift + F5')
    await page.click('[data-keymap-row="navForward"] [data-keymap-edit]')
    await page.keyboard.press('F8')
    await page.waitForSelector('[data-keymap-clash]')
    assert.match(await page.textContent('[data-keymap-clash]'), /F8 is also assigned to/)
    // Escape while recording ends the recording only; the next Escape closes the window.
    await page.click('[data-keymap-row="refresh"] [data-keymap-edit]')
    await page.keyboard.press('Escape')
    assert.ok(await page.$('[data-settings-modal]'))
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-settings-modal]', { state: 'detached' })
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnvale_keymaps')))
    assert.equal(stored.newFolder, 'Shift+F5')
    assert.equal(stored.refresh, 'F5')
    await page.screenshot({ path: `${SHOTS}/settings-closed.png` })
    await page.close()
  })
})
