// What the browser does with each entry of the file context menu, on the side it was opened on
// (the left pane acts on its server while it shows one).
import type { BrowserCommands } from '~/composables/useBrowserCommands'
import type { BrowserDialogs } from '~/composables/useBrowserDialogs'
import type { BrowserFileCommands } from '~/composables/useBrowserFileCommands'
import type { Side } from '~/composables/useBrowserKeyboard'
import type { BrowserPanes, Entry } from '~/composables/useBrowserPanes'
import { errorText, invoke } from '~/lib/bridge'
import type { MenuAction } from '~/lib/context-menu'
import { formatSize } from '~/lib/file-display'

export interface MenuActionHost {
  panes: BrowserPanes
  commands: BrowserCommands
  dialogs: BrowserDialogs
  files: BrowserFileCommands
  sessionId(): string | null
  showToast(message: string, isError?: boolean, isLoading?: boolean, duration?: number): void
  openInTerminal(path: string, sessionId: string | null): void
  openInExternalEditor(entry: Entry, side: Side, sessionId: string | null): void
  toggleComparison(): void
  extractHere(side: Side, archive: Entry): Promise<void>
}

export function useContextMenuActions(h: MenuActionHost) {
  const { panes, commands, dialogs, files } = h

  /** The session a side acts on: the left pane's while it shows one, the browser's for the right. */
  const sessionOf = (side: Side) => (side === 'local' ? panes.leftSessionId.value : h.sessionId())
  const folderOf = (side: Side) => panes.folderOf(panes.viewOfSide(side))

  async function run(action: MenuAction, arg: unknown, side: Side) {
    const entry = arg as Entry
    const list = (Array.isArray(arg) ? arg : []) as Entry[]
    const view = panes.viewOfSide(side)
    switch (action) {
      case 'batchUpload': return commands.transferToOther('local', list)
      case 'batchDownload': return commands.transferToOther('remote', list)
      case 'followSymlink': return commands.openEntry(view, entry)
      case 'quickLook': return dialogs.openQuickLook(side, entry, sessionOf(side) ?? undefined)
      case 'edit': return commands.openEditor(view, entry)
      case 'permissions': return dialogs.openFileDialog('permissions', side, entry, sessionOf(side))
      case 'calculateChecksum': return files.openChecksum(side, entry)
      case 'openInExternalEditor': return h.openInExternalEditor(entry, side, sessionOf(side))
      case 'pairFolder': return dialogs.openFileDialog('dir-watcher', 'local', (arg as string) || panes.sftp.localPath)
      case 'searchRemote': return dialogs.openFileDialog('search', side, (arg as string) || folderOf(side) || '/', sessionOf(side))
      case 'openInDefaultApp':
        try {
          await invoke('sftp_open_in_default_app', { path: arg as string })
        } catch (err) {
          console.error('Failed to open in default app:', err)
        }
        return
      case 'openInTerminal': return h.openInTerminal((arg as string) || folderOf(side), sessionOf(side))
      case 'extractHere': return h.extractHere(side, entry)
      case 'extractToFolder': return files.openExtract(side, entry)
      case 'compress': {
        const sel = list.length ? list : panes.selectedOf(view)
        return files.openCompress(side, sel)
      }
      case 'newFile': return files.openNewFile(side)
      case 'newFolder': return files.openNewFolder(side)
      case 'newSymlink': return files.openSymlink(side, entry ?? null)
      case 'rename': return files.openRename(side, entry)
      case 'copyPath': return commands.copyPath(arg as string)
      case 'toggleBookmark': return panes.toggleBookmark(view, arg as string)
      case 'toggleComparison': return h.toggleComparison()
      case 'selectAll': return panes.selectAll(side)
      case 'batchDeleteLocal':
      case 'batchDeleteRemote': return files.requestDelete(side, list)
      case 'refresh': return commands.refresh(side)
      // The file commands tell what they did, as they do for the keys.
      case 'copy':
      case 'cut': return files.copy(side, list, action)
      case 'paste': return void (await files.paste(side, (arg as string) || undefined))
      case 'duplicate': return void (await files.duplicate(side, entry))
      case 'calculateDirSize': {
        h.showToast('Calculating folder size...', false, true)
        const size = await files.folderSize(side, entry)
        if (size !== null) h.showToast(`Folder size: ${formatSize(size)}`)
        return
      }
    }
  }

  /** Runs a menu entry; failures of the operations report themselves, anything else is logged. */
  function onAction(action: MenuAction, arg: unknown) {
    const side = panes.contextMenu.pane
    void Promise.resolve(run(action, arg, side)).catch((err) => {
      console.error(`Menu action ${action} failed:`, err)
      h.showToast(errorText(err), true)
    })
  }

  return { onAction }
}
