// Which of the browser's hosted dialogs is open, and with what: the file dialogs opened by the
// commands, quick look and the store's transfer conflict. `SftpBrowserDialogs` renders them.
import { computed, reactive } from 'vue'
import type { Side } from '~/composables/useBrowserKeyboard'
import type { BrowserPanes, Entry, ViewId } from '~/composables/useBrowserPanes'
import { pickQuickLookFile, stepQuickLook } from '~/lib/pane-rules'

export type FileDialogKind =
  | 'new-folder' | 'new-file' | 'rename' | 'delete' | 'permissions' | 'search' | 'dir-watcher'
  | 'compress' | 'extract' | 'new-symlink' | 'checksum' | 'editor'

export interface FileDialogState {
  kind: FileDialogKind | null
  side: Side
  /** The entry or entries the dialog acts on. */
  subject: unknown
  /** The session the dialog acts on (the left pane's, when it acts there), else the browser's. */
  sessionId: string | null
}

export function useBrowserDialogs(panes: BrowserPanes) {
  const { sftp } = panes
  const fileDialog = reactive<FileDialogState>({ kind: null, side: 'local', subject: null, sessionId: null })

  function openFileDialog(kind: FileDialogKind, side: Side, subject: unknown = null, sessionId: string | null = null) {
    panes.closeMenus()
    Object.assign(fileDialog, { kind, side, subject, sessionId })
  }
  function closeFileDialog() {
    Object.assign(fileDialog, { kind: null, subject: null, sessionId: null })
  }
  const isOpen = (kind: FileDialogKind) => fileDialog.kind === kind

  // ---- Transfer conflict (the store queues the questions) -----------------------------
  const conflict = computed(() => sftp.activeConflictDialog)
  function resolveConflict(answer: 'skip-all' | 'skip' | 'overwrite-all' | 'overwrite') {
    sftp.resolveConflict(answer)
  }

  // ---- Quick look ---------------------------------------------------------------------
  // The viewer mounts with this subject; until it does, opening only picks the file.
  const quickLook = reactive<{ show: boolean; view: ViewId; file: Entry | null; sessionId: string | null }>({
    show: false, view: 'local', file: null, sessionId: null,
  })
  function openQuickLook(side?: Side, entry?: Entry, sessionId?: string) {
    const s = side ?? panes.activePane.value
    const menu = panes.contextMenu
    const leftRemote =
      panes.leftIsRemote.value &&
      ((sessionId && sessionId === panes.leftSessionId.value) || (!sessionId && (s === 'local' || (menu.show && menu.pane === 'local'))))
    const id: ViewId = leftRemote ? 'leftRemote' : s === 'local' ? 'local' : 'right'
    const v = panes.views[id]
    const file = entry ?? pickQuickLookFile(panes.rowsOf(id), v.selected, v.lastClicked)
    if (!file) return
    Object.assign(quickLook, { view: id, file, sessionId: sessionId ?? (leftRemote ? panes.leftSessionId.value : null) })
    panes.closeMenus()
  }
  function stepQuickLookFile(forward: boolean) {
    const id = quickLook.view
    const rows = panes.rowsOf(id)
    const cur = rows.findIndex((r) => r.path === quickLook.file?.path)
    const i = stepQuickLook(rows, cur, forward)
    if (i === null) return
    quickLook.file = rows[i]!
    panes.views[id].selected = new Set([rows[i]!.path])
    panes.views[id].lastClicked = i
    panes.anchorRef(id).value = i
    panes.scrollToRow(panes.paneSide(id), i)
  }

  return { fileDialog, openFileDialog, closeFileDialog, isOpen, conflict, resolveConflict, quickLook, openQuickLook, stepQuickLookFile }
}

export type BrowserDialogs = ReturnType<typeof useBrowserDialogs>
