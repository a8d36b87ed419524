import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { NEEDS_SHELL_TEXT, useBrowserFileCommands, type BrowserFileHost } from '~/composables/useBrowserFileCommands'
import { settleSources, type OpEntry } from '~/lib/file-operations'
import { copyName, countRun, finishedNotice } from '~/lib/transfer-notices'
import { useSftpStore } from '~/stores/sftp'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const f = (path: string, isDir = false, size = 4) => ({
  name: path.slice(path.lastIndexOf('/') + 1), path, is_dir: isDir, is_symlink: false, size, modified: 1, permissions: 0o644,
})
const settle = async (n = 12) => { for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0)) }

let shell: ReturnType<typeof installFakeShell>
let failing: Set<string>
let existing: Set<string>
const cmds = (name: string) => shell.calls.filter((c) => c.cmd === name).map((c) => c.args)

/** The store over a shell that lists empty folders and transfers every file but those in `failing`. */
async function store() {
  setActivePinia(createPinia())
  const s = useSftpStore()
  await s.fetchLocalDir('/w')
  s.currentSessionId = 's1'
  await s.fetchRemoteDir('s1', '/srv')
  return s
}

beforeEach(() => {
  localStorage.clear()
  failing = new Set()
  existing = new Set()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  const transfer = (path: string) => {
    if (failing.has(path)) throw `Failed to open local source file: Permission denied (os error 13)`
    return null
  }
  shell = installFakeShell({
    sftp_list_local: (a) => [a.dirPath, []],
    sftp_list_remote: (a) => [a.path, []],
    sftp_get_git_status: () => ({ is_repo: false }),
    sftp_get_remote_git_status: () => ({ is_repo: false }),
    sftp_check_conflict: ({ path }) => ({ exists: existing.has(path), size: 1, modified: 1 }),
    sftp_upload: (a) => transfer(a.localPath),
    sftp_download: (a) => transfer(a.remotePath),
    sftp_transfer_remote_to_remote: (a) => transfer(a.srcPath),
    sftp_batch_create_remote_dirs: () => null,
    sftp_batch_create_local_dirs: () => null,
    sftp_reset_cancel_transfers: () => null,
    sftp_cancel_all_transfers: () => null,
    sftp_copy_local_paths: () => null,
    sftp_move_local_paths: () => null,
    sftp_move_remote_paths: () => null,
    sftp_remove_local: () => null,
    sftp_remove_remote_file: () => null,
  })
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

describe('clipboard', () => {
  it('copies, cuts and pastes on the same side and across sides with the right command', async () => {
    const s = await store()
    const files = [f('/w/a.txt'), f('/w/b.txt')]
    s.copyToClipboard('local', [])
    expect(s.clipboard).toBeNull()

    s.copyToClipboard('local', files)
    expect(s.clipboard).toMatchObject({ mode: 'copy', sourcePane: 'local', sessionId: null, sourceDir: '/w' })
    await s.pasteFromClipboard('local', '/w/dst')
    await s.pasteFromClipboard('local', '/w/dst2')
    expect(cmds('sftp_copy_local_paths')).toEqual([
      { paths: ['/w/a.txt', '/w/b.txt'], targetDir: '/w/dst' }, { paths: ['/w/a.txt', '/w/b.txt'], targetDir: '/w/dst2' },
    ])
    expect(s.clipboard?.mode).toBe('copy')

    await s.pasteFromClipboard('remote')
    expect(cmds('sftp_upload').map((a) => [a.localPath, a.remotePath])).toEqual([['/w/a.txt', '/srv/a.txt'], ['/w/b.txt', '/srv/b.txt']])

    s.cutToClipboard('local', files)
    await s.pasteFromClipboard('local', '/w/dst')
    expect(cmds('sftp_move_local_paths')).toEqual([{ paths: ['/w/a.txt', '/w/b.txt'], targetDir: '/w/dst' }])
    expect(s.clipboard).toBeNull()

    // Within one server a cut is one move; a copy runs through the transfer queue.
    s.cutToClipboard('remote', [f('/srv/r.txt')])
    expect(s.clipboard).toMatchObject({ sessionId: 's1', sourceDir: '/srv' })
    await s.pasteFromClipboard('remote', '/srv/in')
    expect(cmds('sftp_move_remote_paths')).toEqual([{ sessionId: 's1', paths: ['/srv/r.txt'], targetDir: '/srv/in' }])
    s.copyToClipboard('remote', [f('/srv/r.txt')])
    await s.pasteFromClipboard('remote', '/srv/in')
    expect(cmds('sftp_transfer_remote_to_remote')).toMatchObject([{ srcSessionId: 's1', destSessionId: 's1', srcPath: '/srv/r.txt', destPath: '/srv/in/r.txt' }])
  })

  it('refuses to paste a folder into itself or below it, and sends nothing', async () => {
    const s = await store()
    for (const [mode, dest] of [['copy', '/w/d'], ['cut', '/w/d/sub'], ['copy', '/w/d/']] as const) {
      if (mode === 'copy') s.copyToClipboard('local', [f('/w/d', true)])
      else s.cutToClipboard('local', [f('/w/d', true)])
      await expect(s.pasteFromClipboard('local', dest)).rejects.toThrow(/into itself/)
    }
    // A sibling whose name starts alike is not inside.
    await s.pasteFromClipboard('local', '/w/dd')
    expect(cmds('sftp_copy_local_paths')).toEqual([{ paths: ['/w/d'], targetDir: '/w/dd' }])
    expect(cmds('sftp_move_local_paths')).toEqual([])
  })

  it('a cut pasted onto a server deletes only the sources that arrived; the failed one stays on the clipboard', async () => {
    const s = await store()
    failing.add('/w/b.txt')
    s.cutToClipboard('local', [f('/w/a.txt'), f('/w/b.txt'), f('/w/c.txt')])
    await s.pasteFromClipboard('remote', '/srv')
    await settle()
    expect(cmds('sftp_remove_local').map((a) => a.path)).toEqual(['/w/a.txt', '/w/c.txt'])
    expect(s.clipboard?.files.map((x) => x.path)).toEqual(['/w/b.txt'])
    expect(s.clipboard?.mode).toBe('cut')
  })

  it('a cancel-all during a cut paste deletes nothing and leaves the clipboard', async () => {
    const s = await store()
    shell.handlers.sftp_upload = async () => {
      await s.cancelAllTransfers()
      return null
    }
    s.cutToClipboard('local', [f('/w/a.txt')])
    const before = s.clipboard
    await s.pasteFromClipboard('remote', '/srv')
    await settle()
    expect(cmds('sftp_remove_local')).toEqual([])
    expect(s.clipboard).toBe(before)
  })
})

describe('pasting into the folder the items came from', () => {
  /** A duplicate command that refuses names already taken, as the back end does. */
  function duplicates(taken: Set<string>) {
    return ({ path, newName }: Record<string, unknown>) => {
      const p = path as string
      const folder = p.slice(0, p.lastIndexOf('/'))
      const dest = `${folder}/${(newName as string | null) ?? copyName(p.slice(p.lastIndexOf('/') + 1), 1)}`
      if (taken.has(dest)) throw `Destination '${dest}' already exists`
      taken.add(dest)
      return dest
    }
  }

  it('a copy is made beside each item under the next free name, never over itself, on either side', async () => {
    const s = await store()
    const taken = new Set(['/w/a - Copy.txt'])
    shell.handlers.sftp_duplicate_local_path = duplicates(taken)
    shell.handlers.sftp_duplicate_remote_path = duplicates(taken)
    s.copyToClipboard('local', [f('/w/a.txt'), f('/w/b.txt')])
    expect(await s.pasteFromClipboard('local', '/w/')).toEqual({ items: 2, counts: { completed: 2, failed: 0, skipped: 0, cancelled: 0 } })
    expect([...taken]).toEqual(['/w/a - Copy.txt', '/w/a - Copy (2).txt', '/w/b - Copy.txt'])
    expect(cmds('sftp_copy_local_paths')).toEqual([])

    // On a server: no transfer and so no question whether to overwrite the file with itself.
    s.copyToClipboard('remote', [f('/srv/r.txt')])
    await s.pasteFromClipboard('remote', '/srv')
    await s.pasteFromClipboard('remote', '/srv')
    expect(taken.has('/srv/r - Copy.txt') && taken.has('/srv/r - Copy (2).txt')).toBe(true)
    expect([cmds('sftp_transfer_remote_to_remote'), cmds('sftp_check_conflict')]).toEqual([[], []])
    expect(s.clipboard?.files.map((e) => e.path)).toEqual(['/srv/r.txt'])
  })

  it('a cut into its own folder moves nothing and is counted as skipped; the others move', async () => {
    const s = await store()
    s.cutToClipboard('remote', [f('/srv/r.txt'), f('/srv/sub/q.txt')])
    const r = await s.pasteFromClipboard('remote', '/srv')
    expect(r?.counts).toEqual({ completed: 1, failed: 0, skipped: 1, cancelled: 0 })
    expect(cmds('sftp_move_remote_paths')).toEqual([{ sessionId: 's1', paths: ['/srv/sub/q.txt'], targetDir: '/srv' }])
  })

  it('a second duplicate picks the next free name', async () => {
    const s = await store()
    const taken = new Set<string>()
    shell.handlers.sftp_duplicate_remote_path = duplicates(taken)
    await s.duplicateItem('remote', f('/srv/r.txt'), 's1', '/srv')
    await s.duplicateItem('remote', f('/srv/r.txt'), 's1', '/srv')
    // A name the listing shows taken is not even tried.
    await s.duplicateItem('remote', f('/srv/r.txt'), 's1', '/srv', ['r - Copy (3).txt'])
    expect([...taken]).toEqual(['/srv/r - Copy.txt', '/srv/r - Copy (2).txt', '/srv/r - Copy (4).txt'])
    expect(cmds('sftp_duplicate_remote_path').map((a) => a.newName)).toEqual([null, null, 'r - Copy (2).txt', null, 'r - Copy (2).txt', 'r - Copy (4).txt'])
  })
})

describe('copies within one server', () => {
  it('into another folder, by paste or by the server copy, refresh that folder and leave the pane where it is', async () => {
    const s = await store()
    shell.handlers.sftp_copy_remote_paths = () => null
    // Both targets listed once (cached), then the pane back in /srv.
    for (const p of ['/srv/sub', '/srv/other', '/srv']) await s.fetchRemoteDir('s1', p)
    const listings = (p: string) => cmds('sftp_list_remote').filter((a) => a.path === p).length
    s.copyToClipboard('remote', [f('/srv/r.txt')])
    await s.pasteFromClipboard('remote', '/srv/sub')
    await settle()
    expect(s.remotePath).toBe('/srv')
    await s.copyRemotePaths('s1', ['/srv/r.txt'], '/srv/other/')
    await settle()
    expect(s.remotePath).toBe('/srv')
    // Their cached listings are gone: opening them lists them again.
    expect([listings('/srv/sub'), listings('/srv/other')]).toEqual([1, 1])
    await s.fetchRemoteDir('s1', '/srv/sub')
    await s.fetchRemoteDir('s1', '/srv/other')
    expect([listings('/srv/sub'), listings('/srv/other')]).toEqual([2, 2])
  })
})

describe('closing notices', () => {
  const c = (completed: number, failed = 0, skipped = 0, cancelled = 0) => ({ completed, failed, skipped, cancelled })
  it.each([
    ['everything arrived', c(3), 'Pasted 3 items', false],
    ['one failed, one skipped', c(1, 1, 1), 'Pasted 3 items: 1 of 3 files done, 1 failed, 1 skipped', true],
    ['only skips', c(2, 0, 1), 'Pasted 3 items: 2 of 3 files done, 1 skipped', false],
    ['every row failed', c(0, 3), 'Paste failed: 0 of 3 files done, 3 failed', true],
    ['all skipped', c(0, 0, 2), 'Pasted 3 items: 0 of 2 files done, 2 skipped', false],
    ['cancelled', c(1, 0, 0, 1), 'Pasted 3 items: 1 of 2 files done, 1 cancelled', true],
  ])('%s', (_name, counts, message, isError) => {
    expect(finishedNotice('Pasted 3 items', 'Paste failed', counts)).toEqual({ message, isError })
  })

  it('rows are counted by their end: skipped and ignored rows are skips, cancelled ones cancels', () => {
    const failures = [{ error: 'Skipped (file exists)' }, { error: 'Ignored (filter rule: *.log)' }, { error: 'Cancelled by user' }, { error: 'Permission denied' }, {}]
    expect(countRun({ failures, completed: [{}, {}] })).toEqual(c(2, 2, 2, 1))
  })

  it('a paste whose every upload fails says so, through the keys\' command as through the menu', async () => {
    const s = await store()
    failing.add('/w/a.txt').add('/w/b.txt')
    const toasts: Array<[string, boolean]> = []
    const cmd = useBrowserFileCommands({
      ops: s, sessionId: () => 's1', leftSessionId: () => null, leftRemotePath: () => '/', localPath: () => '/w', remotePath: () => '/srv',
      protocolOf: () => 'sftp', activePane: () => 'local', setActivePane: () => undefined, entriesOf: () => [], visibleSelection: () => [],
      rowsOf: () => [], lastClicked: () => null, clearSelection: () => undefined, refreshSide: async () => undefined,
      transferToOther: async () => undefined, showToast: (m, e) => void toasts.push([m, !!e]), closeMenus: () => undefined,
    })
    cmd.copy('local', [f('/w/a.txt'), f('/w/b.txt')])
    await cmd.paste('remote')
    expect(toasts).toEqual([['Copied 2 items to clipboard', false], ['Paste failed: 0 of 2 files done, 2 failed', true]])
  })
})

describe('sources a finished transfer may delete', () => {
  const row = (local: string, remote: string, done = 4, total = 4) => ({ local_path: local, remote_path: remote, bytes_transferred: done, total_bytes: total })
  it.each([
    ['a file whose row completed', [f('/w/a')], [], [row('/w/a', '/srv/a')], ['/w/a']],
    ['a file without any row of its own', [f('/w/a')], [], [row('/w/ab', '/srv/ab')], []],
    ['a file whose row stopped short', [f('/w/a')], [], [row('/w/a', '/srv/a', 2, 4)], []],
    ['a skipped file', [f('/w/a')], [row('/w/a', '/srv/a')], [], []],
    ['a folder with a failure below it', [f('/w/d', true), f('/w/e', true)], [row('/w/d/x/y', '/srv/d/x/y')], [], ['/w/e']],
    ['a remote source matched by its remote path, "\\" read as "/"', [f('/srv/a')], [], [row('C:\\t\\a', '/srv/a')], ['/srv/a']],
  ])('%s', (_name, entries, failures, completed, removed) => {
    const { remove, keep } = settleSources(entries, failures, completed)
    expect(remove.map((e) => e.path)).toEqual(removed)
    expect(keep.length + remove.length).toBe(entries.length)
  })
})

describe('settling a large transfer', () => {
  it('decides 20,000 sources against 20,000 rows at once, by path', () => {
    const n = 20_000
    const entries = Array.from({ length: n }, (_, i) => f(`/w/f${i}.txt`))
    const row = (i: number) => ({ local_path: `/w/f${i}.txt`, remote_path: `/srv/f${i}.txt`, bytes_transferred: 4, total_bytes: 4 })
    const completed = Array.from({ length: n }, (_, i) => row(i)).filter((_, i) => i % 1000 !== 7)
    const failures = [row(7), { ...row(0), local_path: '/w/d/x', remote_path: '/srv/d/x' }]
    const t0 = performance.now()
    const { remove, keep } = settleSources(entries, failures, completed)
    expect(performance.now() - t0).toBeLessThan(1000)
    expect(keep.map((e) => e.path)).toEqual(Array.from({ length: n / 1000 }, (_, k) => `/w/f${k * 1000 + 7}.txt`))
    expect(remove.length).toBe(n - n / 1000)
  })

  it('a cut of 20,000 files pasted onto a server deletes every source that arrived, in linear time', async () => {
    const s = await store()
    const n = 20_000
    const entries = Array.from({ length: n }, (_, i) => f(`/w/f${i}.txt`))
    failing.add('/w/f5.txt')
    s.maxSimultaneousTransfers = 10
    s.cutToClipboard('local', entries)
    const t0 = performance.now()
    await s.pasteFromClipboard('remote', '/srv')
    const took = performance.now() - t0
    expect(cmds('sftp_remove_local').length).toBe(n - 1)
    expect(s.clipboard?.files.map((e) => e.path)).toEqual(['/w/f5.txt'])
    expect(took).toBeLessThan(60_000)
  }, 120_000)
})

describe('move to the other pane', () => {
  it('with one failed upload in the batch only the others are offered for deletion', async () => {
    const s = await store()
    failing.add('/w/b.txt')
    const entries = [f('/w/a.txt'), f('/w/b.txt'), f('/w/c.txt')]
    const r = await s.transferAndSettle(entries, () => s.startBatchUpload('s1', entries, '/srv'))
    expect(r.cancelled).toBe(false)
    expect(r.remove.map((e) => e.path)).toEqual(['/w/a.txt', '/w/c.txt'])
    expect(r.keep.map((e) => e.path)).toEqual(['/w/b.txt'])
    // Rows the queue drops as soon as they succeed still count as arrived.
    s.autoRemoveSuccessful = true
    const again = await s.transferAndSettle(entries, () => s.startBatchUpload('s1', entries, '/srv'))
    expect(again.remove.map((e) => e.path)).toEqual(['/w/a.txt', '/w/c.txt'])
  })

  it('a file skipped because it exists, or a cancelled batch, offers nothing for it', async () => {
    const s = await store()
    s.conflictPolicy = 'skip'
    existing.add('/srv/a.txt')
    const entries = [f('/w/a.txt'), f('/w/c.txt')]
    const r = await s.transferAndSettle(entries, () => s.startBatchUpload('s1', entries, '/srv'))
    expect(r.remove.map((e) => e.path)).toEqual(['/w/c.txt'])

    shell.handlers.sftp_upload = async () => {
      await s.cancelAllTransfers()
      return null
    }
    const c = await s.transferAndSettle([f('/w/c.txt')], () => s.startBatchUpload('s1', [f('/w/c.txt')], '/srv'))
    expect([c.cancelled, c.remove]).toEqual([true, []])
  })
})

describe('browser file commands', () => {
  function commands(s: ReturnType<typeof useSftpStore>, over: Partial<BrowserFileHost> = {}) {
    const toasts: string[] = []
    const sel: Record<string, OpEntry[]> = { local: [], remote: [] }
    const rows: Record<string, OpEntry[]> = { local: [f('/w/a.txt'), f('/w/b.txt')], remote: [f('/srv/r.txt')] }
    let active: 'local' | 'remote' = 'local'
    const c = useBrowserFileCommands({
      ops: s, sessionId: () => 's1', leftSessionId: () => null, leftRemotePath: () => '/', localPath: () => '/w', remotePath: () => '/srv',
      protocolOf: (id) => (id === 'ftp-1' ? 'ftps' : 'sftp'), activePane: () => active, setActivePane: (v) => (active = v),
      entriesOf: (side) => rows[side]!, visibleSelection: (side) => sel[side]!, rowsOf: (side) => rows[side]!, lastClicked: () => null,
      clearSelection: () => undefined, refreshSide: async () => undefined, transferToOther: async () => undefined,
      showToast: (m) => void toasts.push(m), closeMenus: () => undefined, ...over,
    })
    return { c, sel, toasts, active: () => active }
  }

  it('F2 falls back to the other pane, acts in the left pane\'s session folder, and refuses shell actions on FTP', async () => {
    const s = await store()
    shell.handlers.sftp_create_remote_dir = () => null
    const h = commands(s)
    h.sel.remote = [f('/srv/r.txt')]
    h.c.openRename()
    expect([h.active(), h.c.dialog.kind, h.c.dialog.subject?.path]).toEqual(['remote', 'rename', '/srv/r.txt'])
    h.c.closeDialog()

    const left = commands(s, { leftSessionId: () => 's2', leftRemotePath: () => '/left' })
    left.c.openNewFolder('local')
    await left.c.submitNewFolder('n')
    expect(cmds('sftp_create_remote_dir')).toEqual([{ sessionId: 's2', path: '/left/n' }])
    // The left pane on the right pane's own session: the right pane stays in its folder.
    const same = commands(s, { leftSessionId: () => 's1', leftRemotePath: () => '/left' })
    same.c.openNewFolder('local')
    await same.c.submitNewFolder('m')
    expect([cmds('sftp_create_remote_dir').at(-1), s.remotePath]).toEqual([{ sessionId: 's1', path: '/left/m' }, '/srv'])

    const ftp = commands(s, { sessionId: () => 'ftp-1' })
    ftp.c.openCompress('remote', [f('/srv/r.txt')])
    ftp.c.openExtract('remote', f('/srv/a.zip'))
    expect(ftp.c.dialog.kind).toBeNull()
    expect(ftp.toasts).toEqual([`Compressing is ${NEEDS_SHELL_TEXT}`, `Extracting is ${NEEDS_SHELL_TEXT}`])
    ftp.sel.remote = [f('/srv/d', true)]
    ftp.c.requestDelete('remote')
    expect(ftp.c.deleteTarget.value?.allowFastRm).toBe(false)
  })

  it('a failed create keeps the dialog open and shows the back end\'s text after the operation', async () => {
    const s = await store()
    shell.handlers.sftp_create_local_dir = () => { throw 'File exists (os error 17)' }
    const h = commands(s)
    h.c.openNewFolder('local')
    await h.c.submitNewFolder('x')
    expect([h.c.dialog.kind, h.toasts]).toEqual(['new-folder', ['Failed to create folder: File exists (os error 17)']])
  })
})
