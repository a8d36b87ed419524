// The built-in editor, quick look and the permissions dialog of the generated page in Chromium,
// against a mocked shell whose file commands answer from an in-memory tree as the back end does
// (the 10 MiB text limit, the write's error text).
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { pageSuite, ready } from './page-support.mjs'

const SHOTS = process.env.TARNVALE_UI_SHOTS || '/tmp/tarnvale-ui-shots'
// Runs in the page before its scripts: everything it uses is inside it.
function mockShell({ files, vim }) {
  const SESSION = { session_id: 's1', host: 'srv.lan', port: 22, username: 'u', protocol: 'sftp' }
  if (vim === false) localStorage.setItem('tarnvale_editor_vim_mode', 'false')
  localStorage.setItem('tarnvale_active_tab', 'sftp')
  const contents = {}
  for (const [name, file] of Object.entries(files)) {
    contents[`/home/u/${name}`] = file.repeat ? file.text.repeat(file.repeat) : file.text
  }
  const entries = () =>
    Object.entries(contents).map(([path, text]) => ({
      name: path.slice('/home/u/'.length), path, is_dir: false, is_symlink: false, symlink_target: null,
      size: text.length, modified: 1700000000, permissions: 0o644, owner: 'u', group: 'u',
    }))
  const calls = []
  // writeError: the write fails with this text; hold: the write waits until release() is called.
  const state = { writeError: null, hold: false, release: null }
  const answers = {
    vault_load_file: () => null,
    ssh_list_sessions: () => [SESSION],
    keychain_list_profiles: () => [],
    get_system_fonts: () => [],
    sftp_get_default_local_path: () => '/home/me',
    sftp_list_local: () => ['/home/me', []],
    sftp_list_remote: () => ['/home/u', entries()],
    sftp_get_git_status: () => ({ is_repo: false, files: {} }),
    sftp_get_remote_git_status: () => ({ is_repo: false, files: {} }),
    sftp_ping: () => true,
    sftp_read_file_text: ({ path }) => {
      const text = contents[path]
      if (text === undefined) throw `Failed to open remote file '${path}': No such file`
      if (text.length > 10 * 1024 * 1024) throw 'File exceeds 10 MB text editor limit'
      return text
    },
    sftp_write_file_text: async ({ path, content }) => {
      if (state.hold) await new Promise((r) => (state.release = r))
      if (state.writeError) throw state.writeError
      contents[path] = content
      return null
    },
  }
  window.__mock = { calls, contents, state }
  window.__TARNVALE_IPC__ = {
    async invoke(cmd, args) {
      calls.push({ cmd, path: args?.path })
      const a = answers[cmd]
      if (!a) throw `Command ${cmd} not found`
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

const FILES = {
  'big.log': { text: 'line of a long log file, 0123456789\n', repeat: 145_000 },
  'crlf.txt': { text: 'first\r\nsecond\r\n' },
  'notes.md': { text: 'alpha beta\ngamma beta\n' },
  'huge.log': { text: 'x', repeat: 10 * 1024 * 1024 + 1 },
  'packed.bin': { text: 'head\uFFFD\uFFFDtail\n' },
  Dockerfile: { text: 'FROM debian:12\n' },
}

describe('built-in editor in Chromium', { skip: !ready && 'needs .output/public and Chromium' }, () => {
  const suite = pageSuite(SHOTS)

  async function open(opts = {}) {
    const page = await suite.browser.newPage({ viewport: { width: 1280, height: 800 } })
    const errors = []
    const prompts = []
    page.on('pageerror', (e) => errors.push(String(e)))
    page.on('dialog', (d) => {
      prompts.push(d.message())
      void (opts.confirm?.shift() ? d.accept() : d.dismiss())
    })
    await page.addInitScript(mockShell, { files: FILES, vim: opts.vim ?? false })
    await page.goto(suite.server.base)
    await page.waitForSelector('#remote-row-0')
    return { page, errors, prompts }
  }
  const row = (page, name) => page.locator('[data-scroll="remote"] tr.file-row', { has: page.locator(`[data-name]:text-is("${name}")`) })
  async function openFile(page, name) {
    await row(page, name).dblclick()
    await page.waitForSelector('[data-file-editor] .cm-content')
    await page.waitForFunction(() => !document.querySelector('[data-file-editor] .animate-spin'))
  }
  const written = (page) => page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'sftp_write_file_text').length)
  const serverText = (page, name) => page.evaluate((p) => window.__mock.contents[p], `/home/u/${name}`)

  it('opens a 5 MB file drawing only a window of lines, types at its end and saves every byte', async () => {
    const { page, errors } = await open()
    await openFile(page, 'big.log')
    const original = await serverText(page, 'big.log')
    assert.ok(original.length > 5_000_000)
    assert.equal(await page.textContent('[data-editor-chars]'), `${original.length} chars`)
    const drawn = await page.$$eval('[data-file-editor] .cm-line', (l) => l.length)
    assert.ok(drawn < 300, `lines drawn: ${drawn}`)
    await page.keyboard.press('Control+End')
    await page.keyboard.type('tail ü€')
    await page.waitForSelector('[data-editor-dirty]')
    assert.equal(await page.textContent('[data-editor-chars]'), `${original.length + 7} chars`)
    assert.match(await page.textContent('[data-editor-cursor]'), /^Ln 145001, Col 8$/)
    await page.keyboard.press('Control+s')
    await page.waitForSelector('[data-editor-success]')
    assert.equal(await serverText(page, 'big.log'), `${original}tail ü€`)
    assert.equal(await page.locator('[data-editor-dirty]').count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('keeps CRLF line endings, and a failed save keeps the text and shows the back end\'s error', async () => {
    const { page, errors } = await open()
    await openFile(page, 'crlf.txt')
    assert.equal(await page.textContent('[data-editor-language]'), 'Plain Text')
    await page.keyboard.press('Control+End')
    await page.keyboard.type('third')
    await page.keyboard.press('Enter')
    await page.evaluate(() => (window.__mock.state.writeError = "Failed to write content to remote file: disk full"))
    await page.click('[data-editor-save]')
    await page.waitForSelector('[data-editor-error]')
    assert.equal(await page.textContent('[data-editor-error]'), 'Save failed: Failed to write content to remote file: disk full')
    assert.equal(await serverText(page, 'crlf.txt'), 'first\r\nsecond\r\n')
    assert.ok(await page.isVisible('[data-editor-dirty]'))
    await page.evaluate(() => (window.__mock.state.writeError = null))
    await page.click('[data-editor-save]')
    await page.waitForSelector('[data-editor-success]')
    assert.equal(JSON.stringify(await serverText(page, 'crlf.txt')), JSON.stringify('first\r\nsecond\r\nthird\r\n'))
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('text typed while a save runs is not part of it and stays unsaved; invalid UTF-8 warns; a file name picks its language', async () => {
    const { page, errors } = await open()
    await openFile(page, 'notes.md')
    await page.keyboard.type('one ')
    await page.evaluate(() => (window.__mock.state.hold = true))
    await page.keyboard.press('Control+s')
    await page.waitForSelector('[data-editor-save]:has-text("Saving...")')
    await page.keyboard.type('two ')
    await page.evaluate(() => window.__mock.state.release())
    await page.waitForFunction(() => !document.querySelector('[data-editor-save]')?.textContent.includes('Saving'))
    assert.equal(await serverText(page, 'notes.md'), 'one alpha beta\ngamma beta\n')
    assert.ok(await page.isVisible('[data-editor-dirty]'))
    await page.evaluate(() => (window.__mock.state.hold = false))
    await page.keyboard.press('Control+s')
    await page.waitForSelector('[data-editor-success]')
    assert.equal(await serverText(page, 'notes.md'), 'one two alpha beta\ngamma beta\n')
    await page.click('[data-editor-close]')

    await openFile(page, 'packed.bin')
    assert.ok(await page.isVisible('[data-editor-binary]'))
    await page.click('[data-editor-close]')
    await openFile(page, 'Dockerfile')
    await page.waitForFunction(() => document.querySelector('[data-editor-language]')?.textContent === 'Dockerfile')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('asks before discarding edits on close, Ctrl+W, Escape and reload; Escape closes a clean file at once', async () => {
    const { page, errors, prompts } = await open({ confirm: [false, false, false, false, true] })
    await openFile(page, 'notes.md')
    assert.equal(await page.textContent('[data-editor-language]'), 'Markdown')
    await page.keyboard.type('edit ')
    await page.click('[data-editor-close]')
    await page.keyboard.press('Control+w')
    await page.keyboard.press('Escape')
    await page.click('[data-editor-reload]')
    assert.equal(prompts.length, 4)
    assert.ok(prompts.every((p) => p === 'You have unsaved changes in this file. Are you sure you want to close without saving?'))
    assert.match(await page.textContent('[data-file-editor] .cm-content'), /^edit alpha beta/)
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-file-editor]', { state: 'detached' })
    assert.equal(await written(page), 0)
    // Enter on the selected row opens it again; unchanged, Escape closes without a question.
    await row(page, 'notes.md').click()
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-file-editor] .cm-content')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-file-editor]', { state: 'detached' })
    assert.equal(prompts.length, 5)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('Vim mode: insert and Escape to normal without closing, :w saves, switching off keeps the text', async () => {
    const { page, errors, prompts } = await open({ vim: true })
    await openFile(page, 'notes.md')
    assert.equal((await page.textContent('[data-editor-mode]')).trim(), '-- NORMAL --')
    await page.keyboard.type('ihey ')
    assert.equal((await page.textContent('[data-editor-mode]')).trim(), '-- INSERT --')
    await page.keyboard.press('Escape')
    assert.equal((await page.textContent('[data-editor-mode]')).trim(), '-- NORMAL --')
    assert.ok(await page.isVisible('[data-file-editor]'))
    await page.keyboard.type(':w')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-editor-success]')
    assert.equal(await serverText(page, 'notes.md'), 'hey alpha beta\ngamma beta\n')
    await page.click('[data-editor-vim-toggle]')
    assert.equal(await page.locator('[data-editor-mode]').count(), 0)
    // Standard keys now: letters insert; the document and its history stayed.
    await page.keyboard.press('Control+End')
    await page.keyboard.type('iZ')
    assert.equal(await page.textContent('[data-editor-chars]'), '28 chars')
    await page.keyboard.press('Control+z')
    assert.equal(await page.textContent('[data-editor-chars]'), '26 chars')
    await page.click('[data-editor-vim-toggle]')
    assert.equal((await page.textContent('[data-editor-mode]')).trim(), '-- NORMAL --')
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnvale_editor_vim_mode')), 'true')
    // :wq with a failing save stays open with the error; :q! closes an unsaved document without asking.
    await page.keyboard.type('ix')
    await page.keyboard.press('Escape')
    await page.evaluate(() => (window.__mock.state.writeError = 'Failed to flush remote file: gone'))
    await page.keyboard.type(':wq')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-editor-error]')
    assert.equal(await page.textContent('[data-editor-error]'), 'Save failed: Failed to flush remote file: gone')
    assert.ok(await page.isVisible('[data-editor-dirty]'))
    await page.keyboard.type(':q!')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-file-editor]', { state: 'detached' })
    assert.deepEqual(prompts, [])
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('context menu: placed inside the window, entries enabled by the editor\'s state, each acting on it', async () => {
    const { page, errors } = await open()
    await openFile(page, 'notes.md')
    const enabled = () => page.$$eval('[data-editor-menu] [data-menu-item]', (b) => Object.fromEntries(b.map((e) => [e.dataset.menuItem, !e.disabled])))
    const box = await page.locator('[data-file-editor] .cm-content').boundingBox()
    await page.mouse.click(box.x + box.width - 5, box.y + 5, { button: 'right' })
    const menu = await page.locator('[data-editor-menu]').boundingBox()
    assert.ok(menu.x + menu.width <= 1280 - 12 && menu.y >= 12, `menu at ${menu.x},${menu.y}`)
    assert.deepEqual(await enabled(), {
      cut: false, copy: false, paste: true, undo: false, redo: false, selectAll: true, find: true, indent: true, vim: true, save: false,
    })
    await page.click('[data-menu-item="selectAll"]')
    await page.keyboard.type('new text')
    await page.mouse.click(box.x + 20, box.y + 5, { button: 'right' })
    assert.deepEqual(await enabled(), {
      cut: false, copy: false, paste: true, undo: true, redo: false, selectAll: true, find: true, indent: true, vim: true, save: true,
    })
    await page.click('[data-menu-item="undo"]')
    assert.match(await page.textContent('[data-file-editor] .cm-content'), /^alpha beta/)
    await page.mouse.click(box.x + 20, box.y + 5, { button: 'right' })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-editor-menu]', { state: 'detached' })
    assert.ok(await page.isVisible('[data-file-editor]'))
    await page.mouse.click(box.x + 20, box.y + 5, { button: 'right' })
    await page.click('[data-menu-item="find"]')
    await page.waitForSelector('[data-file-editor] .cm-search')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('search finds and highlights matches; a file over the read limit shows the limit\'s error', async () => {
    const { page, errors } = await open()
    await openFile(page, 'notes.md')
    await page.keyboard.press('Control+f')
    await page.waitForSelector('[data-file-editor] .cm-search input[name="search"]')
    await page.keyboard.type('beta')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-file-editor] .cm-searchMatch')
    assert.equal(await page.$$eval('[data-file-editor] .cm-searchMatch', (m) => m.length), 2)
    await page.screenshot({ path: `${SHOTS}/editor-search.png` })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-file-editor] .cm-search', { state: 'detached' })
    assert.ok(await page.isVisible('[data-file-editor]'))
    await page.click('[data-editor-close]')

    await row(page, 'huge.log').dblclick()
    await page.waitForSelector('[data-editor-error]')
    assert.equal(await page.textContent('[data-editor-error]'), 'File exceeds 10 MB text editor limit')
    assert.equal(await page.locator('[data-file-editor] .cm-content').count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })
})
