// The browser's file commands: the name, archive, checksum and delete dialogs it opens for a
// side, what it does with their answers, the clipboard keys, duplicate, and "move to the other
// pane". A side is the left pane ("local", which may show a session) or the right pane.
import { reactive, ref } from 'vue'
import { errorText } from '~/lib/bridge'
import { joinFolder, localExtractTarget, renamedPath, symlinkPath, type OpEntry, type PaneSide } from '~/lib/file-operations'
import { finishedNotice } from '~/lib/transfer-notices'
import { useBackgroundDeletion } from './useBackgroundDeletion'
import type { Side } from './useBrowserKeyboard'
import type { FileOperationsApi } from './useFileOperations'


/** What the commands need of the browser. */
export interface BrowserFileHost {
  ops: Omit<FileOperationsApi, 'clipboard' | 'calculatedDirSizes'> & { ensureTransferReady(): void }
  sessionId(): string | null
  leftSessionId(): string | null
  leftRemotePath(): string
  localPath(): string
  remotePath(): string
  protocolOf(sessionId: string): string | undefined
  activePane(): Side
  setActivePane(side: Side): void
  /** All listed entries of a side's folder. */
  entriesOf(side: Side): readonly OpEntry[]
  /** The selected entries a user can see in a side, in view order. */
  visibleSelection(side: Side): OpEntry[]
  /** The side's view rows and the last clicked index. */
  rowsOf(side: Side): readonly OpEntry[]
  lastClicked(side: Side): number | null
  clearSelection(side: Side): void
  refreshSide(side: Side): Promise<unknown>
  transferToOther(side: Side, entries: OpEntry[]): Promise<void>
  showToast(message: string, isError?: boolean, isLoading?: boolean, duration?: number): void
  closeMenus(): void
}

export type DialogKind = 'new-folder' | 'new-file' | 'rename' | 'symlink' | 'compress' | 'extract' | 'checksum'

export interface SideTarget {
  side: Side
  /** The file system the side shows: the local disk or a session. */
  pane: PaneSide
  sessionId: string | null
  folder: string
}

export const NEEDS_SHELL_TEXT = 'not available on FTP sessions (it needs an SSH shell)'

export function useBrowserFileCommands(host: BrowserFileHost) {
  const dialog = reactive<{ kind: DialogKind | null; target: SideTarget | null; subject: OpEntry | null; items: OpEntry[] }>({
    kind: null, target: null, subject: null, items: [],
  })
  const isCompressing = ref(false)
  const isExtracting = ref(false)

  function targetOf(side: Side): SideTarget {
    const left = host.leftSessionId()
    if (side === 'local' && left) return { side, pane: 'remote', sessionId: left, folder: host.leftRemotePath() }
    if (side === 'local') return { side, pane: 'local', sessionId: null, folder: host.localPath() }
    return { side, pane: 'remote', sessionId: host.sessionId(), folder: host.remotePath() }
  }
  const isFtp = (t: SideTarget) => t.pane === 'remote' && !!t.sessionId && /^ftps?$/i.test(host.protocolOf(t.sessionId) ?? '')
  /** False for the actions that run a shell command on a side showing an FTP session. */
  const shellAvailable = (side: Side) => !isFtp(targetOf(side))
  const fail = (op: string, err: unknown) => host.showToast(`${op}: ${errorText(err instanceof Error ? err.message : err)}`, true, false, 6000)

  function open(kind: DialogKind, side: Side, subject: OpEntry | null = null, items: OpEntry[] = []) {
    host.closeMenus()
    Object.assign(dialog, { kind, target: targetOf(side), subject, items })
  }
  function closeDialog() {
    Object.assign(dialog, { kind: null, target: null, subject: null, items: [] })
  }
  /** Lists the side again when it is the left pane showing a session (the store lists the others). */
  async function afterChange(t: SideTarget) {
    if (t.side === 'local' && t.pane === 'remote') await host.refreshSide('local')
  }
  function requireShell(side: Side, what: string): boolean {
    if (shellAvailable(side)) return true
    host.showToast(`${what} is ${NEEDS_SHELL_TEXT}`, true, false, 6000)
    return false
  }

  // --- new folder and file --------------------------------------------------------------------

  const openNewFolder = (side: Side) => open('new-folder', side)
  const openNewFile = (side: Side) => open('new-file', side)
  async function submitNewFolder(name: string) {
    const t = dialog.target
    if (!t) return
    try {
      if (t.pane === 'local') await host.ops.createLocalFolder(name)
      else if (t.sessionId) await host.ops.createRemoteFolder(t.sessionId, name, t.folder)
      closeDialog()
      await afterChange(t)
    } catch (err) {
      console.error('Failed to create folder:', err)
      fail('Failed to create folder', err)
    }
  }
  async function submitNewFile(name: string, overwrite: boolean) {
    const t = dialog.target
    if (!t) return
    try {
      if (t.pane === 'local') await host.ops.createLocalFile(name, overwrite)
      else if (t.sessionId) await host.ops.createRemoteFile(t.sessionId, name, overwrite, t.folder)
      closeDialog()
      await afterChange(t)
    } catch (err) {
      console.error('Failed to create file:', err)
      fail('Failed to create file', err)
    }
  }

  // --- rename (F2) ----------------------------------------------------------------------------

  function renameCandidate(side: Side): OpEntry | null {
    const rows = host.rowsOf(side)
    const selected = new Set(host.visibleSelection(side).map((e) => e.path))
    const i = host.lastClicked(side)
    const clicked = i !== null ? rows[i] : undefined
    if (clicked && selected.has(clicked.path) && clicked.name !== '..') return clicked
    return rows.find((r) => selected.has(r.path) && r.name !== '..') ?? null
  }
  function openRename(side: Side = host.activePane(), entry?: OpEntry) {
    if (entry) {
      if (entry.name !== '..') open('rename', side, entry)
      return
    }
    let found = renameCandidate(side)
    let on = side
    if (!found) {
      const other: Side = side === 'local' ? 'remote' : 'local'
      if (other === 'local' || host.sessionId()) {
        found = renameCandidate(other)
        on = other
      }
      if (found) host.setActivePane(other)
    }
    if (found) open('rename', on, found)
  }
  async function submitRename(name: string) {
    const t = dialog.target
    const entry = dialog.subject
    closeDialog()
    if (!t || !entry || !name || name === entry.name) return
    const newPath = renamedPath(entry.path, name)
    try {
      if (t.pane === 'local') await host.ops.renameLocalItem(entry.path, newPath)
      else if (t.sessionId) await host.ops.renameRemoteItem(t.sessionId, entry.path, newPath, t.folder)
      await afterChange(t)
    } catch (err) {
      console.error('Failed to rename item:', err)
      fail('Rename failed', err)
    }
  }

  // --- symbolic link, archives, checksum ------------------------------------------------------

  function openSymlink(side: Side, item?: OpEntry | null) {
    if (requireShell(side, 'Creating a symbolic link')) open('symlink', side, item ?? null)
  }
  async function submitSymlink(value: { target: string; linkName: string }) {
    const t = dialog.target
    closeDialog()
    if (!t) return
    try {
      await host.ops.createSymlink(t.pane, value.target, symlinkPath(t.folder, value.linkName), t.sessionId)
      host.showToast(`Created symlink: ${value.linkName}`)
      await afterChange(t)
    } catch (err) {
      fail('Failed to create symlink', err)
    }
  }
  function openCompress(side: Side, items: OpEntry[]) {
    if (items.length > 0 && requireShell(side, 'Compressing')) open('compress', side, null, items)
  }
  async function submitCompress(name: string) {
    const t = dialog.target
    const items = dialog.items.map((e) => e.name)
    closeDialog()
    if (!t) return
    isCompressing.value = true
    host.showToast(`Creating ${name}...`, false, true, 300_000)
    try {
      if (t.pane === 'local') await host.ops.compressLocalArchive(t.folder, items, name)
      else if (t.sessionId) await host.ops.compressRemoteArchive(t.sessionId, t.folder, items, name)
      host.showToast(`Created ${name} successfully!`, false, false, 3500)
      await afterChange(t)
    } catch (err) {
      fail('Compression failed', err)
    } finally {
      isCompressing.value = false
    }
  }
  function openExtract(side: Side, archive: OpEntry) {
    if (requireShell(side, 'Extracting')) open('extract', side, archive)
  }
  async function submitExtract(name: string) {
    const t = dialog.target
    const archive = dialog.subject
    closeDialog()
    if (!t || !archive) return
    isExtracting.value = true
    host.showToast(`Extracting ${archive.name} to ${name}/...`, false, true, 300_000)
    try {
      if (t.pane === 'local') await host.ops.extractLocalArchive(archive.path, localExtractTarget(t.folder, name))
      else if (t.sessionId) await host.ops.extractRemoteArchive(t.sessionId, archive.path, joinFolder(t.folder, name))
      host.showToast(`Extracted ${archive.name} to ${name}/ successfully!`, false, false, 3500)
      await afterChange(t)
    } catch (err) {
      fail('Extraction failed', err)
    } finally {
      isExtracting.value = false
    }
  }
  /** Extracts next to the archive, on its side. */
  async function extractHere(side: Side, archive: OpEntry) {
    if (!requireShell(side, 'Extracting')) return
    const t = targetOf(side)
    isExtracting.value = true
    host.showToast(`Extracting ${archive.name}...`, false, true, 300_000)
    try {
      if (t.pane === 'local') await host.ops.extractLocalArchive(archive.path, null)
      else if (t.sessionId) await host.ops.extractRemoteArchive(t.sessionId, archive.path, null)
      host.showToast(`Extracted ${archive.name} successfully!`, false, false, 3500)
      await afterChange(t)
    } catch (err) {
      fail('Extraction failed', err)
    } finally {
      isExtracting.value = false
    }
  }
  const openChecksum = (side: Side, file: OpEntry) => { if (!file.is_dir) open('checksum', side, file) }
  async function folderSize(side: Side, entry: OpEntry): Promise<number | null> {
    if (!requireShell(side, 'Measuring a folder')) return null
    const t = targetOf(side)
    try {
      return await host.ops.calculateDirSize(t.pane, entry.path, t.sessionId)
    } catch (err) {
      fail('Folder size failed', err)
      return null
    }
  }

  // --- delete ---------------------------------------------------------------------------------

  const deletion = useBackgroundDeletion({
    deleteLocalItem: (e, skip) => host.ops.deleteLocalItem(e, skip),
    deleteRemoteItem: (s, e, id, skip, fast) => host.ops.deleteRemoteItem(s, e, id, skip, fast),
    ensureTransferReady: () => host.ops.ensureTransferReady(),
    defaultSessionId: () => host.sessionId(),
    notify: (message, kind, ms) => host.showToast(message, kind === 'error', kind === 'loading', ms),
    finished: (pane, sessionId) => {
      const side: Side = pane === 'local' || (sessionId && sessionId === host.leftSessionId()) ? 'local' : 'remote'
      host.clearSelection(side)
      void host.refreshSide(side)
    },
  })
  const deleteTarget = ref<{ pane: PaneSide; files: OpEntry[]; sessionId: string | null; allowFastRm: boolean } | null>(null)
  /** Hands the given entries, else the side's visible selection, to the background deletion. */
  function requestDelete(side: Side, entries?: readonly OpEntry[]) {
    host.closeMenus()
    const t = targetOf(side)
    const files = entries ? [...entries] : host.visibleSelection(side)
    if (deletion.requestDeletion(t.pane, files, t.sessionId)) {
      deleteTarget.value = { pane: t.pane, files, sessionId: t.sessionId, allowFastRm: !isFtp(t) }
    }
  }
  function closeDelete() {
    deletion.closeConfirm()
    deleteTarget.value = null
  }
  function confirmDelete(fast: boolean) {
    deleteTarget.value = null
    void deletion.confirmDeletion(fast)
  }

  // --- clipboard, duplicate, move -------------------------------------------------------------

  const items = (n: number) => `${n} item${n === 1 ? '' : 's'}`
  function copy(side: Side, entries: OpEntry[], mode: 'copy' | 'cut' = 'copy') {
    if (entries.length === 0) return
    const t = targetOf(side)
    if (mode === 'copy') host.ops.copyToClipboard(t.pane, entries, t.sessionId)
    else host.ops.cutToClipboard(t.pane, entries, t.sessionId)
    host.showToast(`${mode === 'copy' ? 'Copied' : 'Cut'} ${items(entries.length)} to clipboard`)
  }
  /** Pastes into the given folder, else the side's, and tells what arrived; true when it ran. */
  async function paste(side: Side, folder?: string): Promise<boolean> {
    const t = targetOf(side)
    try {
      const result = await host.ops.pasteFromClipboard(t.pane, folder ?? t.folder, t.sessionId)
      await afterChange(t)
      if (!result) return false
      const n = finishedNotice(`Pasted ${items(result.items)}`, 'Paste failed', result.counts)
      host.showToast(n.message, n.isError, false, n.isError ? 6000 : undefined)
      return true
    } catch (err) {
      fail('Paste failed', err)
      return false
    }
  }
  async function duplicate(side: Side, entry: OpEntry): Promise<boolean> {
    const t = targetOf(side)
    try {
      await host.ops.duplicateItem(t.pane, entry, t.sessionId, t.folder, host.entriesOf(side).map((e) => e.name))
      await afterChange(t)
      host.showToast(`Duplicated ${entry.name}`)
      return true
    } catch (err) {
      fail('Duplicate failed', err)
      return false
    }
  }
  /** F6: transfers the selection, then asks to delete the sources whose transfers completed. */
  async function moveToOther() {
    if (!host.sessionId()) return
    const side = host.activePane()
    const entries = host.visibleSelection(side)
    if (entries.length === 0) return
    const result = await host.ops.transferAndSettle(entries, () => host.transferToOther(side, entries))
    if (result.cancelled) return
    if (result.keep.length > 0) {
      const n = result.keep.length
      host.showToast(`Move: ${n} item${n > 1 ? 's' : ''} did not arrive completely and stay in place`, true, false, 6000)
    }
    if (result.remove.length > 0) requestDelete(side, result.remove)
  }

  // --- the browser's dialog kinds ----------------------------------------------------------

  const KIND: Record<string, DialogKind> = { 'new-symlink': 'symlink' }
  /** Opens a dialog of the browser's kind list when it is one of these; false otherwise. */
  function openKind(kind: string, side: Side, subject: unknown): boolean {
    const list = (Array.isArray(subject) ? subject : subject ? [subject] : []) as OpEntry[]
    switch (kind) {
      case 'new-folder': openNewFolder(side); return true
      case 'new-file': openNewFile(side); return true
      case 'rename': openRename(side, list[0]); return true
      case 'delete': requestDelete(side, Array.isArray(subject) ? list : undefined); return true
      case 'new-symlink': openSymlink(side, list[0]); return true
      case 'compress': openCompress(side, list); return true
      case 'extract': if (list[0]) openExtract(side, list[0]); return true
      case 'checksum': if (list[0]) openChecksum(side, list[0]); return true
      default: return false
    }
  }
  const isOpen = (kind: string) => (kind === 'delete' ? !!deleteTarget.value : dialog.kind !== null && dialog.kind === (KIND[kind] ?? kind))
  function closeAll() {
    closeDialog()
    closeDelete()
  }

  return {
    openKind, isOpen, closeAll,
    dialog, isCompressing, isExtracting, deletion, deleteTarget,
    targetOf, shellAvailable, closeDialog,
    openNewFolder, openNewFile, submitNewFolder, submitNewFile,
    openRename, submitRename, openSymlink, submitSymlink, openCompress, submitCompress,
    openExtract, submitExtract, extractHere, openChecksum, folderSize,
    requestDelete, closeDelete, confirmDelete,
    copy, paste, duplicate, moveToOther,
  }
}

export type BrowserFileCommands = ReturnType<typeof useBrowserFileCommands>
