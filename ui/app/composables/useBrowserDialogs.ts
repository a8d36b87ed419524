// Which of the browser's hosted dialogs is open, and with what: the file dialogs opened by the
// commands (the built-in editor and the permissions dialog among them), quick look and the
// store's transfer conflict. `SftpBrowserDialogs` renders them.
import { computed, reactive, ref } from 'vue'
import type { BrowserFileCommands } from '~/composables/useBrowserFileCommands'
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

export const UNSAVED_QUESTION = 'You have unsaved changes in this file. Are you sure you want to close without saving?'

export function useBrowserDialogs(panes: BrowserPanes, browserSession: () => string | null = () => null) {
  const { sftp } = panes
  const fileDialog = reactive<FileDialogState>({ kind: null, side: 'local', subject: null, sessionId: null })
  // The name, archive, checksum and delete dialogs belong to the file commands.
  let files: BrowserFileCommands | null = null
  const attachFileCommands = (c: BrowserFileCommands) => void (files = c)

  // The search dialog stays open under the editor it opens a hit in, so it is kept apart.
  const search = reactive<{ show: boolean; startPath: string | null; sessionId: string | null }>({
    show: false, startPath: null, sessionId: null,
  })
  function openFileDialog(kind: FileDialogKind, side: Side, subject: unknown = null, sessionId: string | null = null) {
    if (files?.openKind(kind, side, subject)) return
    panes.closeMenus()
    if (kind === 'search') {
      Object.assign(search, { show: true, startPath: typeof subject === 'string' ? subject : null, sessionId })
      return
    }
    editorLine.value = null
    Object.assign(fileDialog, { kind, side, subject, sessionId })
  }
  function closeFileDialog() {
    files?.closeAll()
    Object.assign(fileDialog, { kind: null, subject: null, sessionId: null })
  }
  function closeSearch() {
    Object.assign(search, { show: false, startPath: null, sessionId: null })
  }
  const isOpen = (kind: FileDialogKind) =>
    kind === 'search' ? search.show : fileDialog.kind === kind || !!files?.isOpen(kind)

  /** The session a dialog opened from a view acts on. */
  const sessionOfView = (id: ViewId) => (id === 'leftRemote' ? panes.leftSessionId.value : id === 'right' ? browserSession() : null)

  // ---- Built-in editor and permissions ------------------------------------------------
  /** The open editor holds unsaved edits (reported by the editor). */
  const editorDirty = ref(false)
  /** The line the editor shows first (a search hit's), or none. */
  const editorLine = ref<number | null>(null)
  /**
   * Opens the editor on a file of a view, at `line` when given; unsaved edits of an open editor are
   * kept unless the user lets them go. `sessionId` names the session when it is not the view's own.
   */
  function openEditor(id: ViewId, entry: Entry, line: number | null = null, sessionId?: string | null) {
    panes.closeMenus()
    if (isOpen('editor') && editorDirty.value && !window.confirm(UNSAVED_QUESTION)) return
    editorDirty.value = false
    openFileDialog('editor', id === 'local' ? 'local' : 'remote', entry, sessionId ?? sessionOfView(id))
    editorLine.value = line
  }
  /** After a change on a session: the left pane lists again when it shows it, the right pane when it is the browser's. */
  function relistRemote(sessionId: string | null) {
    if (sessionId && sessionId === panes.leftSessionId.value) void panes.fetchLeftRemoteDir(sessionId, panes.leftRemotePath.value)
    const own = browserSession()
    if (own && (!sessionId || sessionId === own)) {
      sftp.invalidateRemoteCache(own, sftp.remotePath)
      void sftp.fetchRemoteDir(own, sftp.remotePath, { force: true })
    }
  }
  function onEditorSaved() {
    if (fileDialog.side === 'local') {
      sftp.invalidateLocalCache(sftp.localPath)
      void sftp.fetchLocalDir(sftp.localPath, { force: true })
    } else relistRemote(fileDialog.sessionId)
  }
  function onPermissionsUpdated() {
    relistRemote(fileDialog.sessionId)
  }

  // ---- Transfer conflict (the store queues the questions) -----------------------------
  const conflict = computed(() => sftp.activeConflictDialog)
  function resolveConflict(answer: 'skip-all' | 'skip' | 'overwrite-all' | 'overwrite') {
    sftp.resolveConflict(answer)
  }

  // ---- Quick look ---------------------------------------------------------------------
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
    Object.assign(quickLook, { show: true, view: id, file, sessionId: sessionId ?? (leftRemote ? panes.leftSessionId.value : null) })
    panes.closeMenus()
  }
  /** The shown file's position among its view's shown rows (-1 when absent), and their number. */
  const quickLookIndex = computed(() => panes.rowsOf(quickLook.view).findIndex((r) => r.path === quickLook.file?.path))
  const quickLookTotal = computed(() => panes.rowsOf(quickLook.view).length)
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

  return {
    fileDialog, attachFileCommands, fileCommands: () => files, openFileDialog, closeFileDialog, isOpen, sessionOfView, conflict, resolveConflict,
    search, closeSearch, editorDirty, editorLine, openEditor, onEditorSaved, onPermissionsUpdated,
    quickLook, quickLookIndex, quickLookTotal, openQuickLook, stepQuickLookFile,
  }
}

export type BrowserDialogs = ReturnType<typeof useBrowserDialogs>
