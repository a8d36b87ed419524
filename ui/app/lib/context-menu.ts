// Which entries the file context menu shows for a pane, its selection and its session.

export type MenuAction =
  | 'batchUpload' | 'batchDownload' | 'quickLook' | 'followSymlink' | 'edit' | 'openInExternalEditor' | 'pairFolder'
  | 'searchRemote' | 'openInDefaultApp' | 'permissions' | 'openInTerminal' | 'extractHere' | 'extractToFolder'
  | 'compress' | 'newFile' | 'newFolder' | 'newSymlink' | 'rename' | 'copyPath' | 'toggleBookmark' | 'toggleComparison'
  | 'selectAll' | 'batchDeleteLocal' | 'batchDeleteRemote' | 'refresh' | 'copy' | 'cut' | 'paste' | 'duplicate'
  | 'calculateDirSize' | 'calculateChecksum'

export interface MenuEntryLike {
  name: string
  path: string
  is_dir: boolean
  is_symlink?: boolean
}

export interface MenuInput {
  pane: 'local' | 'remote'
  sessionId: string | null
  leftSessionId: string | null
  isLeftPaneRemote: boolean
  selection: readonly MenuEntryLike[]
  /** The pane's folder. */
  folder: string
  /** The pane's bookmark list. */
  bookmarks: readonly string[]
  clipboardCount: number
  isComparing: boolean
}

export interface MenuItem {
  kind: 'item'
  label: string
  action: MenuAction
  /** The path, entry or entries the action carries. */
  arg?: unknown
  shortcut?: string
  disabled?: boolean
  title?: string
  badge?: string
}
export type MenuRow = MenuItem | { kind: 'separator' }

const ARCHIVE = /\.(zip|tar|gz|tgz|tar\.gz|tar\.bz2|tbz2|bz2|tar\.xz|txz|xz|7z)$/i
export const isArchiveEntryName = (name: string) => ARCHIVE.test(name)

export const clipboardLabel = (n: number) => `(${n} item${n > 1 ? 's' : ''})`

/** Server style: the right pane, or the left pane while it shows a server. */
export const isServerStyle = (i: MenuInput) => i.pane === 'remote' || i.isLeftPaneRemote

/** The session the menu acts on, or null for the local disk (and a right pane without one). */
export function menuSession(i: MenuInput): string | null {
  if (i.pane === 'local') return i.isLeftPaneRemote ? i.leftSessionId ?? i.sessionId : null
  return i.sessionId
}

export function menuHeader(i: MenuInput): { icon: 'server' | 'laptop'; title: string; kindLabel: string } {
  const server = isServerStyle(i)
  const icon = server ? 'server' : 'laptop'
  const n = i.selection.length
  if (n === 0) {
    const f = i.folder
    const title = !f ? 'Root' : f === '/' || f === 'C:/' || f === 'C:\\' ? f : f.split(/[/\\]/).filter(Boolean).pop() ?? f
    return { icon, title, kindLabel: server ? 'Remote Folder' : 'Local Folder' }
  }
  if (n === 1) {
    const e = i.selection[0]!
    return { icon, title: e.name || '1 item', kindLabel: e.is_symlink ? 'Symlink' : e.is_dir ? 'Directory' : 'File' }
  }
  return { icon, title: `${n} items selected`, kindLabel: 'Selection' }
}

const item = (label: string, action: MenuAction, extra: Partial<MenuItem> = {}): MenuItem => ({ kind: 'item', label, action, ...extra })
const SEP = { kind: 'separator' } as const

export function menuRows(i: MenuInput): MenuRow[] {
  const rows: MenuRow[] = []
  const push = (cond: boolean, ...r: MenuRow[]) => { if (cond) rows.push(...r) }
  const server = isServerStyle(i)
  const session = !!menuSession(i)
  const sel = i.selection
  const n = sel.length
  const one = n === 1 ? sel[0]! : null
  const dir = !!one?.is_dir
  const file = !!one && !one.is_dir
  const archive = !!one && !one.is_dir && isArchiveEntryName(one.name)
  const clip = i.clipboardCount > 0
  const count = n > 1 ? ` (${n} items)` : ''
  const marked = (p: string) => i.bookmarks.includes(p)
  const compareDisabled = i.isLeftPaneRemote
  const compareItem = item(i.isComparing ? 'Exit Directory Comparison' : 'Compare Directories', 'toggleComparison',
    compareDisabled ? { disabled: true, title: 'Directory comparison compares Local vs Remote' } : {})

  if (server) {
    if (n > 0 && session) {
      const transfer = i.pane === 'local' ? 'Transfer to Remote Server' : i.isLeftPaneRemote ? 'Transfer to Left Server' : 'Download'
      push(true, item(transfer + count, i.pane === 'local' ? 'batchUpload' : 'batchDownload', { arg: sel }))
      push(!!one?.is_symlink, item('Follow Symlink', 'followSymlink', { arg: one, shortcut: 'Enter' }))
      push(file, item('Quick Look', 'quickLook', { arg: one, shortcut: 'Space' }),
        item('View / Edit (Built-in)', 'edit', { arg: one }),
        item('External Editor', 'openInExternalEditor', {
          arg: one, badge: ' Live Sync ', title: 'Open in external editor (VS Code / system default) with live auto-upload on save',
        }))
      push(!!one, item('Permissions (chmod)...', 'permissions', { arg: one }))
      push(archive, SEP, item('Extract Archive Here', 'extractHere', { arg: one }), item('Extract to Folder...', 'extractToFolder', { arg: one }))
      push(true, item('Compress to Archive...', 'compress', { arg: sel }))
      push(dir, SEP, item('Open in Terminal', 'openInTerminal', { arg: one?.path }),
        item('Search & SSH Grep', 'searchRemote', { arg: one?.path, shortcut: 'Ctrl+Shift+F' }),
        item(marked(one?.path ?? '') ? 'Remove Bookmark' : 'Bookmark Folder', 'toggleBookmark', { arg: one?.path }))
      push(!!one, SEP, item('Duplicate', 'duplicate', { arg: one, shortcut: 'Ctrl+D' }))
      push(true, item('Copy', 'copy', { arg: sel, shortcut: 'Ctrl+C' }), item('Cut', 'cut', { arg: sel, shortcut: 'Ctrl+X' }))
      push(clip && dir, item(`Paste into Folder ${clipboardLabel(i.clipboardCount)}`, 'paste', { arg: one?.path, shortcut: 'Ctrl+V' }))
      push(dir, item('Calculate Directory Size', 'calculateDirSize', { arg: one }))
      push(file, item('Checksum (MD5 / SHA-256)...', 'calculateChecksum', { arg: one }))
      push(!!one, item('Create Symbolic Link...', 'newSymlink', { arg: one }))
    }
    if (n > 0) {
      push(!!one, item('Rename', 'rename', { arg: one, shortcut: 'F2' }), item('Copy Path', 'copyPath', { arg: one?.path }))
      push(true, item('Delete' + (n > 1 ? ` (${n})` : ''), i.pane === 'local' ? 'batchDeleteLocal' : 'batchDeleteRemote', { arg: sel, shortcut: 'F8' }))
    } else if (session) {
      push(true, item('New File', 'newFile'), item('New Directory', 'newFolder'), item('Create Symbolic Link...', 'newSymlink', { arg: null }))
      push(clip, item(`Paste ${clipboardLabel(i.clipboardCount)}`, 'paste', { arg: i.folder, shortcut: 'Ctrl+V' }))
      push(true, SEP, item('Open in Terminal', 'openInTerminal', { arg: i.folder }),
        item('Search & SSH Grep', 'searchRemote', { arg: i.folder, shortcut: 'Ctrl+Shift+F' }), compareItem,
        item(marked(i.folder) ? 'Remove from Bookmarks' : 'Bookmark Current Folder', 'toggleBookmark', { arg: i.folder }))
    }
    push(session, SEP, item('Select All', 'selectAll', { shortcut: 'Ctrl+A' }), item('Refresh', 'refresh', { shortcut: 'F5' }))
    return rows
  }

  const browser = !!i.sessionId
  if (n > 0) {
    push(browser, item('Upload' + count, 'batchUpload', { arg: sel }))
    push(!!one?.is_symlink, item('Follow Symlink', 'followSymlink', { arg: one, shortcut: 'Enter' }))
    push(file, item('Quick Look', 'quickLook', { arg: one, shortcut: 'Space' }), item('View / Edit', 'edit', { arg: one }),
      item('Open in Default App', 'openInDefaultApp', { arg: one?.path }))
    push(archive, SEP, item('Extract Archive Here', 'extractHere', { arg: one }), item('Extract to Folder...', 'extractToFolder', { arg: one }))
    push(true, item('Compress to Archive...', 'compress', { arg: sel }))
    push(browser && dir, SEP, item('Pair Folder (Live Auto-Sync)', 'pairFolder', { arg: one?.path }))
    push(dir, item(marked(one?.path ?? '') ? 'Remove Bookmark' : 'Bookmark Folder', 'toggleBookmark', { arg: one?.path }))
    push(!!one, SEP, item('Duplicate', 'duplicate', { arg: one, shortcut: 'Ctrl+D' }))
    push(true, item('Copy', 'copy', { arg: sel, shortcut: 'Ctrl+C' }), item('Cut', 'cut', { arg: sel, shortcut: 'Ctrl+X' }))
    push(clip && dir, item(`Paste into Folder ${clipboardLabel(i.clipboardCount)}`, 'paste', { arg: one?.path, shortcut: 'Ctrl+V' }))
    push(dir, item('Calculate Directory Size', 'calculateDirSize', { arg: one }))
    push(file, item('Checksum (MD5 / SHA-256)...', 'calculateChecksum', { arg: one }))
    push(!!one, item('Create Symbolic Link...', 'newSymlink', { arg: one }),
      item('Rename', 'rename', { arg: one, shortcut: 'F2' }), item('Copy Path', 'copyPath', { arg: one?.path }))
    push(true, item('Delete' + (n > 1 ? ` (${n})` : ''), 'batchDeleteLocal', { arg: sel, shortcut: 'F8' }))
  } else {
    push(true, item('New File', 'newFile'), item('New Directory', 'newFolder'), item('Create Symbolic Link...', 'newSymlink', { arg: null }))
    push(clip, item(`Paste ${clipboardLabel(i.clipboardCount)}`, 'paste', { arg: i.folder, shortcut: 'Ctrl+V' }))
    push(true, SEP, item('Reveal in File Explorer', 'openInDefaultApp', { arg: i.folder }))
    push(browser, item('Pair with Remote (Live Auto-Sync)', 'pairFolder', { arg: i.folder }), compareItem)
    push(true, item(marked(i.folder) ? 'Remove from Bookmarks' : 'Bookmark Current Folder', 'toggleBookmark', { arg: i.folder }))
  }
  push(true, SEP, item('Select All', 'selectAll', { shortcut: 'Ctrl+A' }), item('Refresh', 'refresh', { shortcut: 'F5' }))
  return rows
}
