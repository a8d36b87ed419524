import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import SftpContextMenu from '~/components/Sftp/Contextmenu/SftpContextMenu.vue'
import { topDialog } from '~/composables/useDialogHost'
import { clipboardLabel, menuHeader, menuRows, type MenuInput, type MenuItem } from '~/lib/context-menu'

const file = { name: 'a.txt', path: '/d/a.txt', is_dir: false }
const dir = { name: 'sub', path: '/d/sub', is_dir: true }
const link = { name: 'ln', path: '/d/ln', is_dir: false, is_symlink: true }
const tgz = { name: 'pack.TAR.GZ', path: '/d/pack.TAR.GZ', is_dir: false }
const rar = { name: 'pack.rar', path: '/d/pack.rar', is_dir: false }

const base: MenuInput = {
  pane: 'remote', sessionId: 's1', leftSessionId: null, isLeftPaneRemote: false, selection: [], folder: '/d',
  bookmarks: [], clipboardCount: 0, isComparing: false,
}
const labels = (i: Partial<MenuInput>) =>
  menuRows({ ...base, ...i }).filter((r): r is MenuItem => r.kind === 'item').map((r) => r.label)

describe('context menu entries', () => {
  // pane / style / selection / session: the labels that must, and must not, be there.
  const table: Array<{ name: string; input: Partial<MenuInput>; has: string[]; lacks?: string[]; exact?: string[] }> = [
    { name: 'right pane without a session: the header only', input: { sessionId: null }, exact: [] },
    { name: 'right pane without a session, one file: rename, path, delete', input: { sessionId: null, selection: [file] }, exact: ['Rename', 'Copy Path', 'Delete'] },
    {
      name: 'right pane, one file', input: { selection: [file] },
      has: ['Download', 'Quick Look', 'View / Edit (Built-in)', 'External Editor', 'Permissions (chmod)...', 'Compress to Archive...', 'Duplicate', 'Copy', 'Cut', 'Checksum (MD5 / SHA-256)...', 'Create Symbolic Link...', 'Rename', 'Copy Path', 'Delete', 'Select All', 'Refresh'],
      lacks: ['Follow Symlink', 'Open in Terminal', 'Calculate Directory Size', 'Extract Archive Here', 'Open in Default App'],
    },
    {
      name: 'right pane, one folder, clipboard of 4', input: { selection: [dir], clipboardCount: 4, bookmarks: ['/d/sub'] },
      has: ['Open in Terminal', 'Search & SSH Grep', 'Remove Bookmark', 'Paste into Folder (4 items)', 'Calculate Directory Size', 'Permissions (chmod)...'],
      lacks: ['Quick Look', 'External Editor', 'Checksum (MD5 / SHA-256)...'],
    },
    { name: 'right pane, a link', input: { selection: [link] }, has: ['Follow Symlink'] },
    { name: 'right pane, a .TAR.GZ file', input: { selection: [tgz] }, has: ['Extract Archive Here', 'Extract to Folder...'] },
    { name: 'right pane, a .rar file', input: { selection: [rar] }, has: [], lacks: ['Extract Archive Here', 'Extract to Folder...'] },
    {
      name: 'right pane, three entries', input: { selection: [file, dir, link] },
      has: ['Download (3 items)', 'Compress to Archive...', 'Copy', 'Cut', 'Delete (3)'], lacks: ['Rename', 'Duplicate', 'Quick Look', 'Permissions (chmod)...'],
    },
    {
      name: 'right pane, empty space, clipboard of 1', input: { clipboardCount: 1 },
      has: ['New File', 'New Directory', 'Create Symbolic Link...', 'Paste (1 item)', 'Open in Terminal', 'Search & SSH Grep', 'Compare Directories', 'Bookmark Current Folder', 'Select All', 'Refresh'],
    },
    { name: 'right pane, empty space while comparing', input: { isComparing: true }, has: ['Exit Directory Comparison'], lacks: ['Compare Directories'] },
    { name: 'right pane while the left shows a server', input: { isLeftPaneRemote: true, leftSessionId: 's2', selection: [file, dir] }, has: ['Transfer to Left Server (2 items)'] },
    { name: 'left pane on a server, one file', input: { pane: 'local', isLeftPaneRemote: true, leftSessionId: 's2', selection: [file] }, has: ['Transfer to Remote Server', 'View / Edit (Built-in)', 'External Editor'], lacks: ['Open in Default App', 'Upload'] },
    {
      name: 'local pane, one file, with a session', input: { pane: 'local', selection: [file] },
      has: ['Upload', 'Quick Look', 'View / Edit', 'Open in Default App', 'Compress to Archive...', 'Duplicate', 'Checksum (MD5 / SHA-256)...', 'Rename', 'Copy Path', 'Delete', 'Select All', 'Refresh'],
      lacks: ['External Editor', 'Permissions (chmod)...', 'View / Edit (Built-in)', 'Open in Terminal'],
    },
    { name: 'local pane, one folder, with a session', input: { pane: 'local', selection: [dir] }, has: ['Pair Folder (Live Auto-Sync)', 'Bookmark Folder', 'Calculate Directory Size'] },
    { name: 'local pane, one folder, no session', input: { pane: 'local', sessionId: null, selection: [dir] }, has: ['Bookmark Folder', 'Copy', 'Delete'], lacks: ['Upload', 'Pair Folder (Live Auto-Sync)'] },
    {
      name: 'local pane, empty space, with a session', input: { pane: 'local' },
      has: ['New File', 'New Directory', 'Reveal in File Explorer', 'Pair with Remote (Live Auto-Sync)', 'Compare Directories', 'Bookmark Current Folder', 'Select All', 'Refresh'],
      lacks: ['Open in Terminal'],
    },
    {
      name: 'local pane, empty space, no session', input: { pane: 'local', sessionId: null },
      exact: ['New File', 'New Directory', 'Create Symbolic Link...', 'Reveal in File Explorer', 'Bookmark Current Folder', 'Select All', 'Refresh'],
    },
    // The protocol changes no entry: shell-less FTP sessions answer the shell entries with a notice.
    { name: 'an FTP session shows the same entries as SSH', input: { sessionId: 'ftp-1', selection: [dir] }, has: ['Open in Terminal', 'Compress to Archive...'] },
  ]
  it.each(table)('$name', ({ input, has, lacks, exact }) => {
    const got = labels(input)
    if (exact) expect(got).toEqual(exact)
    for (const l of has ?? []) expect(got, l).toContain(l)
    for (const l of lacks ?? []) expect(got, l).not.toContain(l)
  })

  it('compare is disabled, with its reason, while the left pane shows a server', () => {
    const row = menuRows({ ...base, isLeftPaneRemote: true, leftSessionId: 's2' }).find((r) => r.kind === 'item' && r.action === 'toggleComparison') as MenuItem
    expect(row.disabled).toBe(true)
    expect(row.title).toBe('Directory comparison compares Local vs Remote')
  })

  it('headers and the clipboard label', () => {
    expect(menuHeader({ ...base })).toEqual({ icon: 'server', title: 'd', kindLabel: 'Remote Folder' })
    expect(menuHeader({ ...base, pane: 'local', folder: 'C:\\' })).toEqual({ icon: 'laptop', title: 'C:\\', kindLabel: 'Local Folder' })
    expect(menuHeader({ ...base, folder: '' }).title).toBe('Root')
    expect(menuHeader({ ...base, selection: [link] })).toMatchObject({ title: 'ln', kindLabel: 'Symlink' })
    expect(menuHeader({ ...base, selection: [file, dir] })).toMatchObject({ title: '2 items selected', kindLabel: 'Selection' })
    expect([clipboardLabel(1), clipboardLabel(4)]).toEqual(['(1 item)', '(4 items)'])
  })
})

describe('the menu component', () => {
  it('an entry emits its action with its argument, then close; Escape closes it as the top dialog', async () => {
    const w = mount(SftpContextMenu, { attachTo: document.body, props: { show: true, x: 5000, y: 5000, pane: 'remote', sessionId: 's1', selectedRemoteFiles: [dir], clipboardCount: 2 } })
    await nextTick()
    await nextTick()
    const style = (w.find('[data-file-context-menu]').element as HTMLElement).style
    expect(parseFloat(style.left)).toBeLessThan(window.innerWidth)
    expect(parseFloat(style.top)).toBeLessThan(window.innerHeight)
    await w.find('[data-menu-action="paste"]').trigger('click')
    expect(w.emitted('action')![0]).toEqual(['paste', '/d/sub'])
    expect(w.emitted('close')).toHaveLength(1)
    expect(topDialog()).not.toBeNull()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(w.emitted('close')!.length).toBeGreaterThanOrEqual(2)
    w.unmount()
  })
})
