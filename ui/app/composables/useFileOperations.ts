// The single place for changing files on either side: create, delete, rename, archives,
// duplicate, folder size, checksum, symbolic links, and copy/cut/paste through the
// in-application clipboard. Each operation calls the local or the remote command, drops the
// cached listings the change touches and lists the affected folder again.
import { ref, shallowRef, type Ref } from 'vue'
import { errorText, invoke } from '~/lib/bridge'
import { addCounts, copyName, countRun, NO_COUNTS, type RunCounts } from '~/lib/transfer-notices'
import {
  folderOfPath, joinFolder, normalizeOpPath, pasteIntoItself, settleSources, type OpEntry, type PaneSide,
} from '~/lib/file-operations'
import type { TransferEntry } from './useTransferPipeline'
import { watchTransferRun, type TransferQueueItem, type TransferRunWatch } from './useTransferQueue'

export type PaneTarget = { kind: 'local' } | { kind: 'remote'; sessionId: string }

export interface FileClipboard {
  files: OpEntry[]
  sourcePane: PaneSide
  mode: 'copy' | 'cut'
  sessionId: string | null
  sourceDir: string
}

/** What the file operations need of the browser state and the transfer machinery. */
export interface FileOperationsHost {
  localPath(): string
  currentSessionId(): string | null
  currentRemotePath(): string
  sessionRemotePath(sessionId: string): string | undefined
  fetchLocalDir(path?: string, opts?: { force?: boolean }): Promise<unknown>
  fetchRemoteDir(sessionId: string, path?: string, opts?: { force?: boolean }): Promise<unknown>
  invalidateLocalCache(path?: string): void
  invalidateRemoteCache(sessionId?: string, path?: string): void
  startBatchUpload(sessionId: string, entries: TransferEntry[], remoteFolder?: string): Promise<void>
  startBatchDownload(sessionId: string, entries: TransferEntry[], localFolder?: string): Promise<void>
  startBatchRemoteToRemoteTransfer(src: string, dest: string, entries: TransferEntry[], destFolder?: string): Promise<void>
  /** The queue's watchers of rows entering it. */
  rowWatchers: Set<(row: TransferQueueItem) => void>
  isCancellingAll: Ref<boolean>
  lastCancelAt: Ref<number>
  now?: () => number
}

export { watchTransferRun, type TransferRunWatch } from './useTransferQueue'

/** What a paste did: the entries it was given and the end of each file. */
export interface PasteResult {
  items: number
  counts: RunCounts
}

const MAX_COPY_NUMBER = 1000

export function useFileOperations(host: FileOperationsHost) {
  const clipboard = shallowRef<FileClipboard | null>(null)
  const calculatedDirSizes = ref<Record<string, number>>({})

  function targetOf(pane: PaneSide, sessionId?: string | null): PaneTarget | null {
    if (pane === 'local') return { kind: 'local' }
    const id = sessionId || host.currentSessionId()
    return id ? { kind: 'remote', sessionId: id } : null
  }
  function sessionFolder(sessionId: string): string {
    const remembered = host.sessionRemotePath(sessionId)
    if (remembered) return remembered
    return host.currentRemotePath()
  }
  const relistLocal = () => host.fetchLocalDir(host.localPath(), { force: true })
  // The browser's session lists a changed folder only while its pane shows it: a change made in
  // the left pane on the same session must not move the right pane there.
  const relistRemote = async (sessionId: string, folder: string) => {
    if (sessionId === host.currentSessionId() && normalizeOpPath(folder) !== normalizeOpPath(host.currentRemotePath())) return
    await host.fetchRemoteDir(sessionId, folder, { force: true })
  }
  function refreshRemote(sessionId: string, folder: string) {
    host.invalidateRemoteCache(sessionId, folder)
    return relistRemote(sessionId, folder)
  }
  function refreshLocal() {
    host.invalidateLocalCache(host.localPath())
    return relistLocal()
  }

  // --- create -------------------------------------------------------------------------------

  async function createRemoteFolder(sessionId: string, name: string, folder?: string) {
    const dir = folder || sessionFolder(sessionId)
    await invoke('sftp_create_remote_dir', { sessionId, path: joinFolder(dir, name) })
    await refreshRemote(sessionId, dir)
  }
  async function createLocalFolder(name: string) {
    await invoke('sftp_create_local_dir', { path: joinFolder(host.localPath(), name) })
    await refreshLocal()
  }
  async function createRemoteFile(sessionId: string, name: string, overwrite = false, folder?: string) {
    const dir = folder || sessionFolder(sessionId)
    await invoke('sftp_create_remote_file', { sessionId, path: joinFolder(dir, name), overwrite })
    await refreshRemote(sessionId, dir)
  }
  async function createLocalFile(name: string, overwrite = false) {
    await invoke('sftp_create_local_file', { path: joinFolder(host.localPath(), name), overwrite })
    await refreshLocal()
  }

  // --- delete and rename ----------------------------------------------------------------------

  async function deleteRemoteItem(sessionId: string, entry: OpEntry, deletionId: string | null = null, skipRefresh = false, useFastRm = false) {
    try {
      if (entry.is_dir && !entry.is_symlink) {
        await invoke('sftp_remove_remote_dir', { sessionId, path: entry.path, deletionId, useFastRm })
        host.invalidateRemoteCache(sessionId, entry.path)
      } else {
        await invoke('sftp_remove_remote_file', { sessionId, path: entry.path, deletionId })
      }
    } catch (err) {
      console.error('Failed to delete remote item:', err)
      throw err
    }
    const dir = sessionFolder(sessionId)
    host.invalidateRemoteCache(sessionId, dir)
    if (!skipRefresh) await relistRemote(sessionId, dir)
  }
  async function deleteLocalItem(entry: OpEntry, skipRefresh = false) {
    try {
      await invoke('sftp_remove_local', { path: entry.path })
    } catch (err) {
      console.error('Failed to delete local item:', err)
      throw err
    }
    if (entry.is_dir) host.invalidateLocalCache(entry.path)
    host.invalidateLocalCache(host.localPath())
    if (!skipRefresh) await relistLocal()
  }
  async function renameRemoteItem(sessionId: string, oldPath: string, newPath: string, folder?: string) {
    await invoke('sftp_rename_remote', { sessionId, oldPath, newPath })
    const dir = folder || sessionFolder(sessionId)
    for (const p of [dir, oldPath, newPath]) host.invalidateRemoteCache(sessionId, p)
    await relistRemote(sessionId, dir)
  }
  async function renameLocalItem(oldPath: string, newPath: string) {
    await invoke('sftp_rename_local', { oldPath, newPath })
    for (const p of [host.localPath(), oldPath, newPath]) host.invalidateLocalCache(p)
    await relistLocal()
  }

  // --- archives -------------------------------------------------------------------------------

  async function extractRemoteArchive(sessionId: string, archivePath: string, targetDir?: string | null) {
    const message = await invoke<string>('sftp_extract_remote_archive', { sessionId, archivePath, targetDir: targetDir ?? null })
    await refreshRemote(sessionId, sessionFolder(sessionId))
    return message
  }
  async function extractLocalArchive(archivePath: string, targetDir?: string | null) {
    const message = await invoke<string>('sftp_extract_local_archive', { archivePath, targetDir: targetDir ?? null })
    await refreshLocal()
    return message
  }
  async function compressRemoteArchive(sessionId: string, parentDir: string, items: string[], archiveName: string) {
    const message = await invoke<string>('sftp_compress_remote_archive', { sessionId, parentDir, items, archiveName })
    await refreshRemote(sessionId, sessionFolder(sessionId))
    return message
  }
  async function compressLocalArchive(parentDir: string, items: string[], archiveName: string) {
    const message = await invoke<string>('sftp_compress_local_archive', { parentDir, items, archiveName })
    await refreshLocal()
    return message
  }

  // --- other single-item operations -----------------------------------------------------------

  /**
   * Copies an entry beside itself under the first free name ("a - Copy.txt", "a - Copy (2).txt",
   * ...): names listed in `taken` are passed over, and a name the back end finds taken is
   * followed by the next one. Nothing is ever overwritten. Resolves to the new path.
   */
  async function copyBeside(t: PaneTarget, entry: OpEntry, taken: ReadonlySet<string> = new Set()): Promise<string> {
    for (let n = 1; n <= MAX_COPY_NUMBER; n++) {
      const name = copyName(entry.name, n)
      if (taken.has(name)) continue
      // The first name is the back end's own default.
      const newName = n === 1 ? null : name
      try {
        return t.kind === 'remote'
          ? await invoke<string>('sftp_duplicate_remote_path', { sessionId: t.sessionId, path: entry.path, newName })
          : await invoke<string>('sftp_duplicate_local_path', { path: entry.path, newName })
      } catch (err) {
        if (!/already exists/i.test(errorText(err))) throw err
      }
    }
    throw new Error(`No free name for a copy of '${entry.name}'`)
  }

  async function duplicateItem(pane: PaneSide, entry: OpEntry, sessionId?: string | null, folder?: string, taken?: Iterable<string>) {
    const t = targetOf(pane, sessionId)
    if (!t) return
    await copyBeside(t, entry, new Set(taken ?? []))
    if (t.kind === 'remote') await refreshRemote(t.sessionId, folder || sessionFolder(t.sessionId))
    else await refreshLocal()
  }
  async function calculateDirSize(pane: PaneSide, path: string, sessionId?: string | null): Promise<number> {
    const t = targetOf(pane, sessionId)
    if (!t) return 0
    const size = t.kind === 'remote'
      ? await invoke<number>('sftp_get_remote_dir_size', { sessionId: t.sessionId, path })
      : await invoke<number>('sftp_get_local_dir_size', { path })
    calculatedDirSizes.value = { ...calculatedDirSizes.value, [path]: Number(size) }
    return Number(size)
  }
  async function calculateChecksum(pane: PaneSide, path: string, algorithm: 'md5' | 'sha256', sessionId?: string | null): Promise<string> {
    const t = targetOf(pane, sessionId)
    if (!t) throw new Error('No active session')
    return t.kind === 'remote'
      ? invoke<string>('sftp_calculate_remote_checksum', { sessionId: t.sessionId, path, algorithm })
      : invoke<string>('sftp_calculate_local_checksum', { path, algorithm })
  }
  async function createSymlink(pane: PaneSide, target: string, linkPath: string, sessionId?: string | null) {
    const t = targetOf(pane, sessionId)
    if (!t) return
    if (t.kind === 'remote') {
      await invoke('sftp_create_remote_symlink', { sessionId: t.sessionId, target, linkPath })
      await refreshRemote(t.sessionId, sessionFolder(t.sessionId))
    } else {
      await invoke('sftp_create_local_symlink', { target, linkPath })
      await refreshLocal()
    }
  }

  // --- clipboard ------------------------------------------------------------------------------

  function setClipboard(mode: 'copy' | 'cut', pane: PaneSide, entries: readonly OpEntry[], sessionId?: string | null) {
    if (entries.length === 0) return
    const sid = pane === 'remote' ? sessionId || host.currentSessionId() : null
    const sideFolder = pane === 'local' ? host.localPath() : sid ? sessionFolder(sid) : host.currentRemotePath()
    clipboard.value = {
      files: entries.map((e) => ({ ...e })), sourcePane: pane, mode, sessionId: sid,
      sourceDir: folderOfPath(entries[0]!.path) ?? sideFolder,
    }
  }
  const copyToClipboard = (pane: PaneSide, entries: readonly OpEntry[], sessionId?: string | null) => setClipboard('copy', pane, entries, sessionId)
  const cutToClipboard = (pane: PaneSide, entries: readonly OpEntry[], sessionId?: string | null) => setClipboard('cut', pane, entries, sessionId)

  /**
   * Deletes the cut sources among `files` whose transfers completed; the others, and the
   * clipboard entries not in `files`, stay on the clipboard.
   */
  async function finishCut(cb: FileClipboard, files: readonly OpEntry[], run: TransferRunWatch, sourceSession: string | null) {
    if (run.cancelled()) return
    const { failures, completed } = run.outcome()
    const { remove } = settleSources(files, failures, completed)
    const removed = new Set<OpEntry>()
    for (const e of remove) {
      if (run.cancelled()) break
      try {
        if (cb.sourcePane === 'local') await deleteLocalItem(e)
        else if (sourceSession) await deleteRemoteItem(sourceSession, e)
        else continue
        removed.add(e)
      } catch (err) {
        console.error('Failed to delete source file after cut transfer:', err)
      }
    }
    if (cb.sourcePane === 'local') host.invalidateLocalCache(cb.sourceDir)
    else if (sourceSession) host.invalidateRemoteCache(sourceSession, cb.sourceDir)
    if (clipboard.value !== cb) return
    const left = cb.files.filter((f) => !removed.has(f))
    clipboard.value = left.length === 0 ? null : left.length === cb.files.length ? cb : { ...cb, files: left }
  }

  /**
   * Pastes the clipboard into the destination folder. An entry pasted into its own folder on its
   * own side is never offered to overwrite itself: a copy is made beside it under the next free
   * name, and a cut of it is left where it is (counted as skipped).
   */
  async function pasteFromClipboard(pane: PaneSide, destinationFolder?: string | null, sessionId?: string | null): Promise<PasteResult | null> {
    const cb = clipboard.value
    if (!cb) return null
    const t = targetOf(pane, sessionId)
    if (!t) return null
    const dest = destinationFolder || (t.kind === 'local' ? host.localPath() : sessionFolder(t.sessionId))
    if (!dest) return null
    const run = watchTransferRun(host.rowWatchers, host.isCancellingAll)
    let counts: RunCounts = NO_COUNTS
    try {
      const sameSide = (cb.sourcePane === 'local' && t.kind === 'local') ||
        (cb.sourcePane === 'remote' && t.kind === 'remote' && (cb.sessionId || host.currentSessionId()) === t.sessionId)
      const inside = sameSide ? pasteIntoItself(cb.files, dest) : null
      if (inside) throw new Error(`Cannot ${cb.mode === 'cut' ? 'move' : 'copy'} '${inside.path}' into itself ('${dest}')`)
      const here = normalizeOpPath(dest)
      const inPlace = new Set(sameSide ? cb.files.filter((f) => normalizeOpPath(folderOfPath(f.path) ?? cb.sourceDir) === here) : [])
      const files = inPlace.size === 0 ? cb.files : cb.files.filter((f) => !inPlace.has(f))
      if (cb.mode === 'cut') counts = addCounts(counts, { skipped: inPlace.size })
      else {
        for (const e of inPlace) {
          try {
            await copyBeside(t, e)
            counts = addCounts(counts, { completed: 1 })
          } catch (err) {
            console.error('Failed to copy an item beside itself:', err)
            counts = addCounts(counts, { failed: 1 })
          }
        }
        if (inPlace.size > 0) {
          if (t.kind === 'local') host.invalidateLocalCache(dest)
          else host.invalidateRemoteCache(t.sessionId, dest)
        }
      }
      const paths = files.map((f) => f.path)
      if (files.length === 0) {
        if (t.kind === 'local') await relistLocal()
        else await relistRemote(t.sessionId, dest)
      } else if (cb.sourcePane === 'local' && t.kind === 'local') {
        if (cb.mode === 'cut') {
          await invoke('sftp_move_local_paths', { paths, targetDir: dest })
          host.invalidateLocalCache(cb.sourceDir)
          host.invalidateLocalCache(dest)
          if (clipboard.value === cb) clipboard.value = inPlace.size === 0 ? null : { ...cb, files: [...inPlace] }
        } else {
          await invoke('sftp_copy_local_paths', { paths, targetDir: dest })
          host.invalidateLocalCache(dest)
        }
        counts = addCounts(counts, { completed: files.length })
        await relistLocal()
      } else if (cb.sourcePane === 'remote' && t.kind === 'remote') {
        const src = cb.sessionId || t.sessionId
        if (cb.mode === 'cut' && src === t.sessionId) {
          await invoke('sftp_move_remote_paths', { sessionId: src, paths, targetDir: dest })
          host.invalidateRemoteCache(src, cb.sourceDir)
          host.invalidateRemoteCache(src, dest)
          if (clipboard.value === cb) clipboard.value = inPlace.size === 0 ? null : { ...cb, files: [...inPlace] }
          counts = addCounts(counts, { completed: files.length })
          await relistRemote(src, dest)
        } else {
          await host.startBatchRemoteToRemoteTransfer(src, t.sessionId, files, dest)
          counts = addCounts(counts, countRun(run.outcome()))
          if (cb.mode === 'cut') await finishCut(cb, files, run, src)
        }
      } else if (cb.sourcePane === 'local' && t.kind === 'remote') {
        await host.startBatchUpload(t.sessionId, files, dest)
        counts = addCounts(counts, countRun(run.outcome()))
        if (cb.mode === 'cut') await finishCut(cb, files, run, null)
      } else {
        const src = cb.sessionId || host.currentSessionId()
        if (!src) return null
        await host.startBatchDownload(src, files, dest)
        counts = addCounts(counts, countRun(run.outcome()))
        if (cb.mode === 'cut') await finishCut(cb, files, run, src)
      }
      return { items: cb.files.length, counts }
    } catch (err) {
      console.error('Failed to paste from clipboard:', err)
      throw err
    } finally {
      run.stop()
    }
  }

  /**
   * Runs a transfer of `entries` and tells which of them may then be deleted at their source:
   * none when any cancel happened meanwhile, else those whose own transfers all completed.
   */
  async function transferAndSettle<T extends OpEntry>(entries: readonly T[], transfer: () => Promise<void>) {
    const startedAt = (host.now ?? Date.now)()
    const run = watchTransferRun(host.rowWatchers, host.isCancellingAll)
    try {
      await transfer()
      const cancelled = run.cancelled() || host.lastCancelAt.value >= startedAt
      if (cancelled) return { cancelled, remove: [] as T[], keep: [...entries] }
      const { failures, completed } = run.outcome()
      return { cancelled, ...settleSources(entries, failures, completed) }
    } finally {
      run.stop()
    }
  }

  return {
    clipboard, calculatedDirSizes, transferAndSettle,
    createRemoteFolder, createLocalFolder, createRemoteFile, createLocalFile,
    deleteRemoteItem, deleteLocalItem, renameRemoteItem, renameLocalItem,
    extractRemoteArchive, extractLocalArchive, compressRemoteArchive, compressLocalArchive,
    duplicateItem, calculateDirSize, calculateChecksum, createSymlink,
    copyToClipboard, cutToClipboard, pasteFromClipboard,
  }
}

export type FileOperationsApi = ReturnType<typeof useFileOperations>
