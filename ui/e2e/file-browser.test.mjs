// The dual-pane browser of the generated page in Chromium against a mocked shell bridge with
// an in-memory file tree: both sides list, long listings draw only a window of rows, layouts,
// keyboard navigation across panes, and names shown as text.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { pageSuite, ready } from './page-support.mjs'

const SHOTS = process.env.TARNVALE_UI_SHOTS || '/tmp/tarnvale-ui-shots'
const XSS = '<img src=x onerror=alert(1)>'

// Installed before the page's scripts: a shell whose file commands answer from a tree.
function mockShell(opts) {
  const entry = (dir, name, isDir, size = 0) => ({
    name, path: dir === '/' ? `/${name}` : `${dir}/${name}`, is_dir: isDir, is_symlink: false, symlink_target: null,
    size, modified: 1700000000, permissions: isDir ? 0o755 : 0o644, owner: 'u', group: 'u',
  })
  const sortEntries = (list) => list.sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1))
  const tree = (side) => {
    const t = {}
    for (const [dir, names] of Object.entries(opts[side])) {
      t[dir] = sortEntries(names.map((n) => (typeof n === 'string' ? entry(dir, n.replace(/\/$/, ''), n.endsWith('/'), 1536) : n)))
    }
    return t
  }
  const big = (dir, n) => Array.from({ length: n }, (_, i) => entry(dir, `file-${String(i).padStart(6, '0')}.txt`, false, i))
  const localTree = tree('local')
  const remoteTree = tree('remote')
  if (opts.bigRemote) remoteTree['/big'] = big('/big', opts.bigRemote)
  const list = (t, home) => (path) => {
    const p = !path || path === '.' ? home : path.replace(/\/+$/, '') || '/'
    if (!t[p]) throw `Failed to read directory '${p}': No such file or directory`
    return [p, t[p]]
  }
  const calls = []
  const listeners = new Map()
  let next = 1
  const answers = {
    vault_load_file: () => null,
    ssh_list_sessions: () => opts.sessions,
    ssh_attach_stdout: () => new Promise(() => {}),
    ssh_resize_pty: () => null,
    ssh_disconnect: () => null,
    keychain_list_profiles: () => [],
    get_system_fonts: () => [],
    sftp_get_default_local_path: () => '/home/me',
    sftp_list_local: (a) => list(localTree, '/home/me')(a.dirPath),
    sftp_list_remote: (a) => list(remoteTree, '/home/u')(a.path),
    sftp_get_git_status: () => ({ is_repo: false, files: {} }),
    sftp_get_remote_git_status: () => ({ is_repo: false, files: {} }),
    sftp_ping: () => true,
    sftp_check_conflict: () => ({ exists: false }),
    sftp_reset_cancel_transfers: () => null,
    sftp_upload: () => null,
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
      return a(args ?? {})
    },
    listen(event, cb) {
      listeners.set(next, { event, cb })
      return next++
    },
    unlisten(id) {
      listeners.delete(id)
    },
    createChannel: () => next++,
    dropChannel() {},
    async window(op) {
      return op === 'isMaximized' ? false : null
    },
    appVersion: () => '1.0.5',
  }
}

const SESSION = { session_id: 's1', host: 'srv.lan', port: 22, username: 'u', protocol: 'sftp' }
const FIXTURE = {
  sessions: [SESSION],
  local: { '/home/me': ['Docs/', 'notes.txt', '.bashrc', 'b.md'], '/home/me/Docs': ['a.pdf'], '/home': ['me/'], '/': ['home/'] },
  remote: { '/home/u': ['docs/', 'www/', 'readme.md', XSS, '.env'], '/home/u/docs': ['x.txt'], '/home/u/www': ['index.html'], '/home': ['u/'], '/': ['home/'] },
}

describe('file browser in Chromium', { skip: !ready && 'needs .output/public and Chromium' }, () => {
  const suite = pageSuite(SHOTS)

  async function open(mock, viewport = { width: 1280, height: 800 }) {
    const page = await suite.browser.newPage({ viewport })
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    page.on('dialog', (d) => {
      errors.push(`dialog: ${d.message()}`)
      void d.dismiss()
    })
    await page.addInitScript(() => localStorage.setItem('tarnvale_active_tab', 'sftp'))
    await page.addInitScript(mockShell, mock)
    await page.goto(suite.server.base)
    await page.waitForSelector('#local-row-0')
    await page.waitForSelector('#remote-row-0')
    return { page, errors }
  }
  const names = (page, side) =>
    page.$$eval(`[data-scroll="${side}"] tr.file-row [data-name]`, (els) => els.map((e) => e.textContent.trim()))

  it('lists both sides in order, shows names as text, filters and toggles dotfiles', async () => {
    const { page, errors } = await open(FIXTURE)
    assert.deepEqual(await names(page, 'local'), ['Docs', 'b.md', 'notes.txt'])
    assert.deepEqual(await names(page, 'remote'), ['docs', 'www', XSS, 'readme.md'])
    // The hostile name is text: no image element was made from it and no script ran.
    assert.equal(await page.locator('[data-scroll="remote"] img').count(), 0)
    await page.click('[data-pane="left"] [data-hidden-toggle]')
    assert.deepEqual(await names(page, 'local'), ['Docs', '.bashrc', 'b.md', 'notes.txt'])
    assert.deepEqual(await names(page, 'remote'), ['docs', 'www', '.env', XSS, 'readme.md'])
    await page.click('[data-pane="right"] [data-filter-toggle]')
    await page.fill('[data-pane="right"] [data-filter-input]', ' READ ')
    assert.deepEqual(await names(page, 'remote'), ['readme.md'])
    assert.equal(await page.textContent('[data-pane="right"] mark'), 'read')
    assert.match(await page.textContent('[data-pane="right"] [data-pane-count]'), /\(1 of 5 items\)/)
    await page.screenshot({ path: `${SHOTS}/split.png` })
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('a 20,000-row listing draws only its window and scrolls to the end', async () => {
    const { page, errors } = await open({ ...FIXTURE, bigRemote: 20000 })
    await page.click('[data-pane="right"] [title^="Edit path directly"]')
    await page.fill('[data-pane="right"] [data-path-input]', '/big')
    await page.keyboard.press('Enter')
    await page.waitForSelector('#remote-row-0 >> text=file-000000.txt')
    const drawn = await page.$$eval('[data-scroll="remote"] tr.file-row', (r) => r.length)
    assert.ok(drawn > 20 && drawn < 200, `rows drawn: ${drawn}`)
    await page.$eval('[data-scroll="remote"]', (el) => (el.scrollTop = el.scrollHeight))
    await page.waitForSelector('#remote-row-19999')
    assert.ok((await page.$$eval('[data-scroll="remote"] tr.file-row', (r) => r.length)) < 200)
    assert.equal(await page.textContent('#remote-row-19999 [data-name]'), 'file-019999.txt')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('keyboard: arrows, Enter into a folder, Backspace up, Tab to the other pane, type-ahead', async () => {
    const { page, errors } = await open(FIXTURE)
    const selected = (side) => page.$$eval(`[data-scroll="${side}"] tr.file-row--selected [data-name]`, (els) => els.map((e) => e.textContent))
    await page.click('[data-pane="left"] [data-scroll]', { position: { x: 200, y: 300 } })
    await page.keyboard.press('ArrowDown') // the parent row
    await page.keyboard.press('ArrowDown')
    assert.deepEqual(await selected('local'), ['Docs'])
    await page.keyboard.press('Enter')
    await page.waitForSelector('#local-row-0 >> text=a.pdf')
    await page.keyboard.press('Backspace')
    await page.waitForSelector('#local-row-0 >> text=Docs')
    await page.keyboard.press('Tab')
    assert.equal(await page.getAttribute('[data-pane="right"]', 'class').then((c) => c.includes('pane--active')), true)
    await page.keyboard.press('r')
    assert.deepEqual(await selected('remote'), ['readme.md'])
    await page.keyboard.press('Shift+ArrowUp')
    assert.equal((await selected('remote')).length, 2)
    await page.keyboard.press('Alt+ArrowLeft') // nothing to go back to on the right
    await page.keyboard.press('Tab')
    assert.equal(await page.getAttribute('[data-pane="left"]', 'class').then((c) => c.includes('pane--active')), true)
    await page.keyboard.press('Alt+ArrowLeft')
    await page.waitForSelector('#local-row-0 >> text=a.pdf')
    await page.keyboard.press('Alt+ArrowRight')
    await page.waitForSelector('#local-row-0 >> text=Docs')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('stacks the panes in a narrow window', async () => {
    const { page, errors } = await open(FIXTURE, { width: 700, height: 800 })
    await page.waitForSelector('[data-split-area][data-stacked="true"]')
    const left = await page.locator('[data-pane="left"]').boundingBox()
    const right = await page.locator('[data-pane="right"]').boundingBox()
    assert.ok(left.y + left.height <= right.y + 1, 'left pane above the right pane')
    await page.screenshot({ path: `${SHOTS}/stacked.png` })
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.waitForSelector('[data-split-area][data-stacked="false"]')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('a drag from the left pane to the right uploads; a drop without the page\'s nonce does nothing', async () => {
    const { page, errors } = await open(FIXTURE)
    const uploads = () => page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'sftp_upload').map((c) => c.args))
    await page.dragAndDrop('[data-pane="left"] tr.file-row:has-text("notes.txt")', '[data-pane="right"] [data-scroll]', {
      targetPosition: { x: 200, y: 300 },
    })
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'sftp_upload'))
    const [up] = await uploads()
    assert.equal(up.localPath, '/home/me/notes.txt')
    assert.match(up.remotePath, /^\/home\/u\/notes\.txt$/)

    // A payload that looks like the page's own but was written elsewhere.
    await page.evaluate(() => {
      const dt = new DataTransfer()
      const forged = JSON.stringify({ type: 'tarnvale-drag', source: 'local', fromPane: 'left', files: [{ name: 'b.md', path: '/home/me/b.md', is_dir: false }] })
      dt.setData('application/json', forged)
      dt.setData('text/plain', forged)
      document.querySelector('[data-pane="right"] [data-scroll]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await page.waitForSelector('[data-toast] >> text=Ignored a drop that was not dragged from this window')
    assert.equal((await uploads()).length, 1)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('the context menu stays inside a 1024x700 window and Escape closes it', async () => {
    const { page, errors } = await open(FIXTURE, { width: 1024, height: 700 })
    for (const [x, y] of [[1015, 690], [1015, 300], [520, 690]]) {
      await page.mouse.click(x, y, { button: 'right' })
      const menu = page.locator('[data-file-context-menu]')
      if ((await menu.count()) === 0) continue
      const box = await menu.boundingBox()
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 1024 && box.y + box.height <= 700, JSON.stringify(box))
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-file-context-menu]', { state: 'detached' })
    }
    await page.click('[data-pane="right"] tr.file-row:has-text("readme.md")', { button: 'right' })
    await page.waitForSelector('[data-file-context-menu] [data-menu-action="rename"]')
    const box = await page.locator('[data-file-context-menu]').boundingBox()
    assert.ok(box.y + box.height <= 700 && box.x + box.width <= 1024, JSON.stringify(box))
    await page.screenshot({ path: `${SHOTS}/context-menu.png` })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-file-context-menu]', { state: 'detached' })
    assert.deepEqual(errors, [])
    await page.close()
  })
})
