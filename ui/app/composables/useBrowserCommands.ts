// The browser's commands, reached from the pane toolbars, the keys and the context menu:
// opening entries, transfers, refresh, reconnect, paths to the clipboard and the file
// dialogs; and what each pane event does. Every command acts on the rows a pane shows.
import type { Side } from '~/composables/useBrowserKeyboard'
import type { BrowserDialogs } from '~/composables/useBrowserDialogs'
import type { BrowserPanes, Entry, ViewId } from '~/composables/useBrowserPanes'
import { errorText, invoke } from '~/lib/bridge'
import type { SortColumn } from '~/lib/pane-rules'
import { useSettingsStore } from '~/stores/settings'

export interface CommandDeps {
  panes: BrowserPanes
  dialogs: BrowserDialogs
  sessionId(): string | null
  /** Shows the transfer drawer on its active tab. */
  showQueue(): void
  clearSuccessToast(): void
  reconnectNow(): Promise<void>
  /** Switches folder comparison. */
  toggleComparison?(): void
}

export function useBrowserCommands(deps: CommandDeps) {
  const { panes, dialogs } = deps
  const { sftp } = panes
  const settings = useSettingsStore()

  // ---- Opening entries ----------------------------------------------------------------
  async function openEntry(id: ViewId, entry: Entry) {
    if (entry.is_dir) return panes.openFolder(id, entry.path, entry.name)
    if (entry.is_symlink) {
      try {
        const sessionId = id === 'right' ? deps.sessionId() : panes.leftSessionId.value
        const resolved =
          id === 'local'
            ? await invoke<{ resolved_path: string; is_dir: boolean }>('sftp_resolve_local_symlink', { path: entry.path })
            : await invoke<{ resolved_path: string; is_dir: boolean }>('sftp_resolve_remote_symlink', {
                sessionId, path: entry.path, symlinkTarget: entry.symlink_target ?? null,
              })
        if (resolved.is_dir) return panes.openFolder(id, resolved.resolved_path, entry.name)
        return openEditor(id, { ...entry, path: resolved.resolved_path })
      } catch (err) {
        sftp.triggerTransferToast(`Cannot follow symlink "${entry.name}": ${errorText(err)}`, true)
        return
      }
    }
    openEditor(id, entry)
  }

  const openEditor = dialogs.openEditor

  // ---- Transfers ----------------------------------------------------------------------
  /** Copies the given entries, else the shown selection of the side, to the other pane. */
  async function transferToOther(fromSide: Side, entries?: Entry[]) {
    const dest = deps.sessionId()
    if (!dest) return
    const list = entries ?? panes.selectedOf(panes.viewOfSide(fromSide))
    if (list.length === 0) return
    prepareTransfer()
    try {
      const leftSession = panes.leftSessionId.value
      if (fromSide === 'local' && !leftSession) await sftp.startBatchUpload(dest, list, sftp.remotePath)
      else if (fromSide === 'local') await sftp.startBatchRemoteToRemoteTransfer(leftSession!, dest, list, sftp.remotePath)
      else if (leftSession) {
        await sftp.startBatchRemoteToRemoteTransfer(dest, leftSession, list, panes.leftRemotePath.value)
        if (panes.leftSessionId.value === leftSession) await panes.fetchLeftRemoteDir(leftSession, panes.leftRemotePath.value)
      } else await sftp.startBatchDownload(dest, list, sftp.localPath)
    } catch (err) {
      console.error('Batch upload/transfer failed:', err)
    }
  }

  function prepareTransfer() {
    panes.closeMenus()
    deps.clearSuccessToast()
    deps.showQueue()
  }
  /** Uploads to, or downloads from, the browser's session into the given folder. */
  async function transferInto(kind: 'upload' | 'download', entries: Entry[], folder: string) {
    const id = deps.sessionId()
    if (!id || entries.length === 0) return
    prepareTransfer()
    try {
      if (kind === 'upload') await sftp.startBatchUpload(id, entries, folder)
      else await sftp.startBatchDownload(id, entries, folder)
    } catch (err) {
      console.error(kind === 'upload' ? 'Batch upload/transfer failed:' : 'Batch download/transfer failed:', err)
    }
  }

  // ---- Refresh and reconnect ----------------------------------------------------------
  async function probedRefresh() {
    const id = deps.sessionId()
    if (!id) return
    if (await sftp.checkSessionHealth(id)) await sftp.fetchRemoteDir(id, sftp.remotePath, { force: true })
    else await deps.reconnectNow()
  }
  function refreshLeft() {
    if (panes.leftIsRemote.value) return panes.fetchLeftRemoteDir(panes.leftSessionId.value, panes.leftRemotePath.value)
    return sftp.fetchLocalDir(sftp.localPath, { force: true })
  }
  async function refresh(side: Side | 'both' = panes.activePane.value) {
    const hasSession = !!deps.sessionId()
    try {
      if (side === 'local') await refreshLeft()
      else if (side === 'remote') await (hasSession ? probedRefresh() : sftp.fetchLocalDir(sftp.localPath, { force: true }))
      else await Promise.allSettled([refreshLeft(), hasSession ? probedRefresh() : Promise.resolve()])
    } catch (err) {
      console.error('Refresh failed:', err)
    }
  }
  function reconnect() {
    void deps.reconnectNow()
  }

  function copyPath(path: string) {
    void navigator.clipboard?.writeText(path).catch((err) => console.error('Failed to copy path:', err))
    panes.closeMenus()
  }

  function toggleComparison() {
    panes.closeMenus()
    deps.toggleComparison?.()
  }

  const { sessionOfView } = dialogs

  // ---- What each pane event does ------------------------------------------------------
  function paneEvents(id: ViewId) {
    const side = panes.paneSide(id)
    const open = (kind: Parameters<BrowserDialogs['openFileDialog']>[0], subject?: unknown) =>
      dialogs.openFileDialog(kind, side, subject ?? null, sessionOfView(id))
    return {
      'select-pane': () => (panes.activePane.value = side),
      'empty-click': () => panes.onEmptyClick(id),
      'parent-click': () => panes.onParentClick(id),
      'row-click': (e: MouseEvent, _entry: Entry, index: number) => panes.onRowClick(id, e, index),
      'row-dblclick': (entry: Entry) => void openEntry(id, entry),
      contextmenu: (e: MouseEvent, entry: Entry | null) => panes.onContextMenu(id, e, entry),
      'close-context-menu': panes.closeMenus,
      'update:showHiddenFiles': (b: boolean) => (panes.showHiddenFiles.value = b),
      'update:searchQuery': (t: string) => (panes.views[id].query = t),
      'update:showFilter': (b: boolean) => (panes.views[id].showFilter = b),
      sort: (c: SortColumn) => panes.onSort(id, c),
      'toggle-comparison': toggleComparison,
      'toggle-filter': () => panes.toggleFilter(side),
      'filter-esc': () => panes.onFilterEsc(id),
      'navigate-up': () => panes.navigateUp(id),
      'navigate-back': () => void panes.navigateHistory(id, -1),
      'navigate-forward': () => void panes.navigateHistory(id, 1),
      'navigate-to': (p: string) => panes.navigateTo(id, p),
      'copy-path': copyPath,
      refresh: () => void refresh(side),
      reconnect,
      'new-file': () => open('new-file'),
      'new-folder': () => open('new-folder'),
      'open-dir-watcher': () => open('dir-watcher'),
      'open-settings': () => settings.openSettings('transfers'),
      'open-search': () => open('search'),
      permissions: (entry: Entry) => open('permissions', entry),
      'batch-upload': (entries: Entry[]) => void transferToOther('local', entries),
      'batch-download': (entries: Entry[]) => void transferToOther(id === 'right' ? 'remote' : 'local', entries),
      'batch-delete': (entries: Entry[]) => open('delete', entries),
      'toggle-bookmark': (folder?: string) => panes.toggleBookmark(id, folder),
      'switch-source': (source: string) => (id === 'right' ? panes.chooseRightSource(source) : panes.chooseLeftSource(source)),
    }
  }

  return { openEntry, openEditor, transferToOther, transferInto, refresh, reconnect, copyPath, toggleComparison, paneEvents }
}

export type BrowserCommands = ReturnType<typeof useBrowserCommands>
