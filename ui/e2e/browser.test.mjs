// The generated page in Chromium against a mocked shell bridge: start-up, the terminal's
// data paths, the host-key prompt and the connection manager, end to end in a real browser.
// Needs `npm run generate` output and a Chromium binary (CHROMIUM_PATH or /usr/bin/chromium).
import { createReadStream, existsSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { extname, join, normalize } from 'node:path'
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'

const ROOT = fileURLToPath(new URL('../.output/public/', import.meta.url))
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const ready = existsSync(join(ROOT, 'index.html')) && existsSync(CHROMIUM)
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.json': 'application/json', '.svg': 'image/svg+xml' }

// Installed before the page's own scripts: records every call and lets the test emit events.
function mockShell(opts) {
  const enc = new TextEncoder()
  const listeners = new Map()
  const channels = new Map()
  let next = 1
  const calls = []
  const answers = {
    get_system_fonts: () => [{ name: 'Mono', is_monospace: true }],
    vault_load_file: () => null,
    ssh_list_sessions: () => opts.sessions,
    ssh_attach_stdout: (a) => {
      // One chunk on the channel before the attach answers: it must follow the history.
      setTimeout(() => channels.get(a.onData.__channel)?.(enc.encode('EARLY ')), 0)
      return new Promise((r) => setTimeout(() => r(enc.encode('HISTORY ')), 30))
    },
    ssh_resize_pty: () => null,
    ssh_write_stdin: () => new Promise((r) => setTimeout(() => r(null), 400)),
    ssh_write_stdin_bytes: () => null,
    ssh_host_key_respond: () => true,
    ssh_disconnect: () => null,
    keychain_list_profiles: () => opts.profiles,
  }
  window.__mock = {
    calls,
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.cb(payload)
    },
  }
  window.__TARNVALE_IPC__ = {
    async invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) })
      const a = answers[cmd]
      if (!a) throw `Unknown command: ${cmd}`
      return a(args)
    },
    listen(event, cb) {
      listeners.set(next, { event, cb })
      return next++
    },
    unlisten(id) {
      listeners.delete(id)
    },
    createChannel(cb) {
      channels.set(next, cb)
      return next++
    },
    dropChannel(id) {
      channels.delete(id)
    },
    async window(op) {
      calls.push({ cmd: `window:${op}` })
      return op === 'isMaximized' ? false : null
    },
    appVersion: () => '1.0.5',
  }
}

describe('generated page in Chromium', { skip: !ready && 'needs .output/public and Chromium' }, () => {
  let server
  let browser
  let browserNoGl
  let base

  before(async () => {
    server = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
      let file = join(ROOT, path)
      if (!file.startsWith(ROOT) || !existsSync(file) || statSync(file).isDirectory()) file = join(ROOT, 'index.html')
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
      createReadStream(file).pipe(res)
    })
    await new Promise((r) => server.listen(0, '127.0.0.1', r))
    base = `http://127.0.0.1:${server.address().port}/`
    const { chromium } = await import('playwright-core')
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] })
    // Without WebGL the terminal falls back to its DOM renderer, whose rows can be read.
    browserNoGl = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-webgl'] })
  })

  after(async () => {
    await browser?.close()
    await browserNoGl?.close()
    await new Promise((r) => (server ? server.close(r) : r()))
  })

  async function open(opts = {}) {
    const page = await (opts.noWebGl ? browserNoGl : browser).newPage({ viewport: { width: 1280, height: 800 } })
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    if (opts.mock) await page.addInitScript(mockShell, { sessions: [], profiles: [], ...opts.mock })
    await page.goto(base)
    return { page, errors }
  }

  it('renders outside the program with a clean rejection', async () => {
    const { page, errors } = await open()
    await page.waitForSelector('text=No Active SSH / FTP Session')
    assert.equal(await page.title(), 'Tarnvale')
    assert.ok(await page.locator('#__nuxt').count())
    assert.ok(await page.locator('#teleports').count())
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('terminal: history then early output, coalesced input, size report, exit closes the tab', async () => {
    const { page, errors } = await open({
      noWebGl: true,
      mock: { sessions: [{ session_id: 's1', host: 'example.lan', port: 22, username: 'root', protocol: 'sftp' }] },
    })
    await page.waitForSelector('.xterm')
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'ssh_resize_pty'))
    const resize = await page.evaluate(() => window.__mock.calls.find((c) => c.cmd === 'ssh_resize_pty').args)
    assert.equal(resize.sessionId, 's1')
    assert.ok(resize.cols > 10 && resize.rows > 2)
    const attach = await page.evaluate(() => window.__mock.calls.find((c) => c.cmd === 'ssh_attach_stdout').args)
    assert.equal(typeof attach.onData.__channel, 'number')
    await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent?.includes('EARLY'))
    const screen = await page.evaluate(() => document.querySelector('.xterm-rows').textContent)
    assert.match(screen, /HISTORY EARLY/)

    await page.locator('.xterm').click()
    await page.keyboard.type('ls')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_write_stdin').map((c) => c.args.data).join('') === 'ls\r')
    const sends = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_write_stdin').map((c) => c.args.data))
    assert.ok(sends.length < 3, `keystrokes typed during a send are merged: ${JSON.stringify(sends)}`)

    // Ctrl+Shift+C is the copy key and never reaches the shell.
    await page.keyboard.press('Control+Shift+C')
    await page.waitForTimeout(100)
    assert.equal(await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_write_stdin').length), sends.length)

    await page.evaluate(() => window.__mock.emit('ssh:exit:s1', null))
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'ssh_disconnect'))
    await page.waitForSelector('text=No Active SSH / FTP Session')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('frame: shortcuts switch view and tabs; a tab close button closes only that session', async () => {
    const { page, errors } = await open({
      mock: {
        sessions: [
          { session_id: 's1', host: 'a.lan', port: 22, username: 'u', protocol: 'sftp' },
          { session_id: 's2', host: 'b.lan', port: 22, username: 'u', protocol: 'sftp' },
          { session_id: 'ftp-3', host: 'c.lan', port: 21, username: 'u', protocol: 'ftp' },
        ],
      },
    })
    const active = () => page.evaluate(() => document.querySelector('.session-tab--active')?.getAttribute('data-session-tab'))
    const view = () => page.evaluate(() => localStorage.getItem('tarnvale_active_tab'))
    await page.waitForSelector('.xterm')
    assert.equal(await active(), 's1')
    await page.keyboard.press('Control+Backquote')
    await page.waitForFunction(() => localStorage.getItem('tarnvale_active_tab') === 'sftp')
    await page.keyboard.press('Alt+Digit1')
    await page.waitForFunction(() => localStorage.getItem('tarnvale_active_tab') === 'terminal')
    await page.keyboard.press('Control+Tab')
    await page.waitForFunction(() => document.querySelector('.session-tab--active')?.getAttribute('data-session-tab') === 's2')
    await page.keyboard.press('Control+Shift+Tab')
    await page.waitForTimeout(200)
    await page.keyboard.press('Control+Shift+Tab')
    // The FTP session has no shell: selecting it shows the file view.
    await page.waitForFunction(() => document.querySelector('.session-tab--active')?.getAttribute('data-session-tab') === 'ftp-3')
    assert.equal(await view(), 'sftp')
    await page.keyboard.press('Alt+Digit1')
    await page.waitForTimeout(200)
    assert.equal(await view(), 'sftp')
    await page.hover('[data-session-tab="s1"]')
    await page.click('[data-session-tab="s1"] [title="Close connection"]')
    await page.waitForSelector('[data-session-tab="s1"]', { state: 'detached' })
    assert.equal(await active(), 'ftp-3')
    const closed = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_disconnect').map((c) => c.args.sessionId))
    assert.deepEqual(closed, ['s1'])
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('host-key prompts queue, default to Cancel for a changed key, Escape refuses', async () => {
    const { page } = await open({ mock: {} })
    await page.waitForSelector('text=No Active SSH / FTP Session')
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'ssh_list_sessions'))
    await page.evaluate(() => {
      const p = (id, status) => ({ request_id: id, host: 'h', port: 22, algorithm: 'ssh-ed25519', fingerprint: `SHA256:${id}`, status, old_fingerprint: 'SHA256:old' })
      window.__mock.emit('ssh:host_key_prompt', p('a', 'changed'))
      window.__mock.emit('ssh:host_key_prompt', p('b', 'unknown'))
    })
    await page.waitForSelector('text=Host Key Has Changed')
    await page.waitForSelector('text=1 more connection is waiting for a decision.')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel')
    await page.keyboard.press('Escape')
    await page.waitForSelector('text=Unknown Host Key')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Trust & Connect')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_host_key_respond').length === 2)
    const answers = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'ssh_host_key_respond').map((c) => c.args))
    assert.deepEqual(answers, [{ requestId: 'a', accept: false }, { requestId: 'b', accept: true }])
    await page.close()
  })

  it('connection manager lists saved profiles by folder', async () => {
    const profiles = [
      { id: 'a', name: 'Prod', group: 'Work', protocol: 'sftp', host: '10.0.0.5', port: 22, username: 'deploy', auth_type: 'Agent', has_saved_secret: false, allow_invalid_certs: false, created_at: 1 },
      { id: 'b', name: 'Pi', protocol: 'ftp', host: 'pi', port: 21, username: 'pi', auth_type: 'Password', has_saved_secret: false, allow_invalid_certs: false, created_at: 1 },
    ]
    const { page, errors } = await open({ mock: { profiles } })
    await page.click('[title="Open Connection Manager"]')
    await page.waitForSelector('text=Saved Connections & Keychain Vault')
    await page.waitForSelector('text=Default / Ungrouped')
    assert.ok(await page.locator('text=deploy@10.0.0.5:22').count())
    await page.click('button:text-is("Ungrouped")')
    await page.waitForSelector('text=deploy@10.0.0.5:22', { state: 'detached' })
    assert.equal(await page.locator('text=deploy@10.0.0.5:22').count(), 0)

    await page.click('text=Add Connection')
    // Enter in the empty form runs the form's own checks, which name the missing field.
    await page.focus('input[placeholder="192.168.1.10 or server.example.com"]')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[role="alert"]:has-text("Please enter a host or IP address")')
    await page.fill('input[placeholder="192.168.1.10 or server.example.com"]', 'h.lan')
    await page.fill('input[placeholder="e.g. root, ubuntu"]', 'me')
    await page.click('button:has-text("Save & Connect")')
    await page.waitForSelector('text=Please enter an SSH password')
    await page.click('text=FTP (Plain)')
    assert.equal(await page.inputValue('input[type="number"]'), '21')
    await page.click('text=SFTP (SSH)')
    assert.equal(await page.inputValue('input[type="number"]'), '22')
    await page.keyboard.press('Escape')
    await page.waitForSelector('text=Saved Connections & Keychain Vault', { state: 'detached' })
    assert.deepEqual(errors, [])
    await page.close()
  })
})
