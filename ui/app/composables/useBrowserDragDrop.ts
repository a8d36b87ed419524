// Drag and drop between the panes, onto folder rows and from the desktop: the drag record and
// payload, the pane lights, the folder row under the pointer, and what each drop starts.
import { ref } from 'vue'
import { getCurrentWindow, invoke, isInProgram, type DragDropEvent, type UnlistenFn } from '~/lib/bridge'
import { PAGE_DRAG_NONCE, dropsIntoItself, droppedLocalPaths, readPayload, type DragFile, type DragPayload } from '~/lib/drag-payload'

export interface DropTarget {
  pane: string
  path: string
}

type Side = 'local' | 'remote'
interface DragRecord {
  source: Side
  sessionId?: string | null
  fromPane: 'left' | 'right'
  files: DragFile[]
}

/** What the drops need of the browser. */
export interface DragDropHost {
  active(): boolean
  sessionId(): string | null
  leftSessionId(): string | null
  leftRemotePath(): string
  localPath(): string
  remotePath(): string
  sessionRemotePath(sessionId: string): string | undefined
  /** Makes the entry the only selection of the view when it is not selected; the view's selection after. */
  selectForDrag(view: 'local' | 'right' | 'leftRemote', entry: DragFile): DragFile[]
  parentFolder(side: Side): string | null
  onBatchUpload(entries: DragFile[], folder: string): Promise<unknown>
  onBatchDownload(entries: DragFile[], folder: string): Promise<unknown>
  startBatchUpload(sessionId: string, entries: DragFile[], folder: string): Promise<unknown>
  startBatchRemoteToRemoteTransfer(from: string, to: string, entries: DragFile[], folder: string): Promise<unknown>
  copyRemotePaths(sessionId: string, paths: string[], folder: string): Promise<unknown>
  invalidateRemoteCache(sessionId: string, path: string): void
  invalidateLocalCache(path: string): void
  fetchLocalDir(path: string, opts?: { force?: boolean }): Promise<unknown>
  fetchRemoteDir(sessionId: string, path: string, opts?: { force?: boolean }): Promise<unknown>
  onRefreshLeftRemote(): Promise<unknown>
  showToast(message: string, isError?: boolean): void
  /** The outer element of a pane (the left one in either view), for drops from the desktop. */
  paneElement(pane: 'left' | 'right'): HTMLElement | null
  /** True when the pane of that side lists `path` as a folder. */
  isFolder(side: Side, path: string): boolean
}

export const FOREIGN_DROP_TEXT = 'Ignored a drop that was not dragged from this window'
export const INTO_ITSELF_TEXT = 'A folder cannot be dropped into itself or one of its own folders'
const RECORD_LINGER_MS = 350

export function useBrowserDragDrop(initialHost?: DragDropHost) {
  let host = initialHost
  /** The browser's side of the drops, given once its panes exist. */
  const attach = (h: DragDropHost) => void (host = h)
  const activeDropFolder = ref<DropTarget | null>(null)
  const isRemoteDragActive = ref(false)
  const isLocalDragActive = ref(false)
  let activeDragging: DragRecord | null = null
  let clearTimer: ReturnType<typeof setTimeout> | null = null
  const counters = { local: 0, remote: 0 }

  function resetLights() {
    isRemoteDragActive.value = false
    isLocalDragActive.value = false
    counters.local = 0
    counters.remote = 0
  }

  // ---- Starting and ending a drag -----------------------------------------------------
  function dragImage(e: DragEvent, name: string, others: number, upload: boolean) {
    try {
      const box = document.createElement('div')
      Object.assign(box.style, {
        position: 'absolute', top: '-1000px', left: '-1000px', padding: '6px 12px', background: upload ? '#0284c7' : '#059669',
        color: 'white', font: 'bold 12px monospace', borderRadius: '6px', boxShadow: '0 4px 12px rgba(0,0,0,0.3)',
        display: 'flex', gap: '6px', alignItems: 'center',
      })
      box.append(`${upload ? '↑' : '↓'} ${name}`)
      if (others > 0) {
        const badge = document.createElement('span')
        Object.assign(badge.style, { background: 'rgba(255,255,255,0.25)', fontSize: '10px', borderRadius: '10px', padding: '0 6px' })
        badge.textContent = `+${others}`
        box.append(badge)
      }
      document.body.append(box)
      e.dataTransfer?.setDragImage(box, 20, 15)
      setTimeout(() => box.remove(), 100)
    } catch {
      // the default image stays
    }
  }
  function startDrag(e: DragEvent, record: DragRecord, entry: DragFile) {
    if (clearTimer) clearTimeout(clearTimer)
    activeDragging = record
    const payload: DragPayload = { type: 'tarnvale-drag', ...record, nonce: PAGE_DRAG_NONCE }
    const text = JSON.stringify(payload)
    if (e.dataTransfer) {
      e.dataTransfer.setData('application/json', text)
      e.dataTransfer.setData('text/plain', text)
      e.dataTransfer.effectAllowed = 'copy'
    }
    dragImage(e, entry.name, record.files.length - 1, record.source === 'local')
  }
  function handleLocalDragStart(e: DragEvent, entry: DragFile) {
    if (!host) return
    const files = host.selectForDrag('local', entry)
    startDrag(e, { source: 'local', fromPane: 'left', files }, entry)
  }
  function handleRemoteDragStart(e: DragEvent, entry: DragFile, sessionId?: string | null, side?: 'left' | 'right') {
    if (!host) return
    const session = sessionId ?? host.sessionId()
    const fromPane = side ?? (session && session === host.leftSessionId() ? 'left' : 'right')
    const files = host.selectForDrag(fromPane === 'left' ? 'leftRemote' : 'right', entry)
    startDrag(e, { source: 'remote', sessionId: session, fromPane, files }, entry)
  }
  function handleDragEnd() {
    resetLights()
    activeDropFolder.value = null
    if (clearTimer) clearTimeout(clearTimer)
    clearTimer = setTimeout(() => (activeDragging = null), RECORD_LINGER_MS)
  }

  // ---- Pane lights --------------------------------------------------------------------
  const bringsFiles = (e: DragEvent) => !activeDragging && !!e.dataTransfer && Array.from(e.dataTransfer.types ?? []).includes('Files')
  const lights = (pane: Side, e: DragEvent) =>
    bringsFiles(e) || (!!activeDragging && (pane === 'remote' ? activeDragging.source === 'local' : activeDragging.source === 'remote'))
  function paneEnter(pane: Side, e: DragEvent) {
    e.preventDefault()
    counters[pane]++
    if (lights(pane, e)) (pane === 'remote' ? isRemoteDragActive : isLocalDragActive).value = true
  }
  function paneOver(pane: Side, e: DragEvent) {
    e.preventDefault()
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'
    if (!activeDropFolder.value && lights(pane, e)) (pane === 'remote' ? isRemoteDragActive : isLocalDragActive).value = true
  }
  function paneLeave(pane: Side, e: DragEvent) {
    const to = e.relatedTarget as Node | null
    const from = e.currentTarget as Node | null
    if (to && from?.contains?.(to)) return
    counters[pane] = 0
    ;(pane === 'remote' ? isRemoteDragActive : isLocalDragActive).value = false
  }

  // ---- Folder rows ----------------------------------------------------------------------
  function handleFolderDragOver(e: DragEvent, side: Side, entry: DragFile) {
    e.preventDefault()
    e.stopPropagation()
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'
    activeDropFolder.value = { pane: side, path: entry.path }
    ;(side === 'remote' ? isRemoteDragActive : isLocalDragActive).value = false
  }
  function handleFolderDragLeave(side: Side, entry: DragFile) {
    const d = activeDropFolder.value
    if (d && d.pane === side && d.path === entry.path) activeDropFolder.value = null
  }
  const parentEntry = (side: Side): DragFile | null => {
    const p = host?.parentFolder(side)
    return p ? { name: '..', path: p, is_dir: true, is_symlink: false, size: 0, modified: 0 } : null
  }

  /** The drag this drop belongs to: the record, else a payload this page wrote; null after a message for a foreign one. */
  function dropSource(e: DragEvent): DragRecord | null | 'files' {
    if (activeDragging) return activeDragging
    const dt = e.dataTransfer
    const check = readPayload([dt?.getData('application/json'), dt?.getData('text/plain')])
    if (check.kind === 'foreign') {
      host?.showToast(FOREIGN_DROP_TEXT, true)
      return null
    }
    if (check.kind === 'ok') {
      const p = check.payload
      return { source: p.source, sessionId: p.sessionId ?? null, fromPane: p.fromPane, files: p.files }
    }
    return 'files'
  }
  const desktopPaths = (e: DragEvent) =>
    droppedLocalPaths(e.dataTransfer?.files as unknown as ArrayLike<{ path?: string }>, e.dataTransfer?.getData('text/uri-list'))

  function clearAll() {
    resetLights()
    activeDropFolder.value = null
  }

  /** Drop into a folder on a side; `leftTarget` when the folder is in the left pane. */
  async function dropInto(e: DragEvent, remote: boolean, targetSession: string | null, folder: string, leftTarget: boolean, allowed: Array<1 | 4 | 6> | 'all') {
    if (!host) return
    const src = dropSource(e)
    activeDragging = null
    if (!src) return
    const use = (n: 1 | 4 | 6) => allowed === 'all' || allowed.includes(n)
    if (src === 'files') {
      if (windowRoad) return // the window's drop event brings these files
      if (!use(6)) return
      const paths = desktopPaths(e)
      if (paths.length === 0) return
      try {
        if (remote && targetSession) {
          const entries = await invoke<DragFile[]>('sftp_get_paths_metadata', { paths })
          await uploadInto(entries, targetSession, folder, leftTarget)
        } else if (!remote) {
          await invoke('sftp_copy_local_paths', { paths, targetDir: folder })
          await host.fetchLocalDir(host.localPath(), { force: true })
        }
      } catch (err) {
        console.error(remote ? 'Failed to upload files to folder:' : 'Failed to copy files to folder:', err)
      }
      return
    }
    const files = src.files
    if (src.source === 'local' && remote && targetSession) {
      if (use(1)) await uploadInto(files, targetSession, folder, leftTarget)
    } else if (src.source === 'remote' && !remote) {
      if (host.sessionId() || src.sessionId) await host.onBatchDownload(files, folder)
    } else if (src.source === 'local' && !remote) {
      if (dropsIntoItself(files, folder)) return host.showToast(INTO_ITSELF_TEXT, true)
      try {
        await invoke('sftp_copy_local_paths', { paths: files.map((f) => f.path), targetDir: folder })
        await host.fetchLocalDir(host.localPath(), { force: true })
      } catch (err) {
        console.error('Failed to copy files locally:', err)
      }
    } else if (src.source === 'remote' && remote && targetSession && use(4)) {
      const source = src.sessionId || targetSession
      try {
        if (source !== targetSession) {
          await host.startBatchRemoteToRemoteTransfer(source, targetSession, files, folder)
        } else {
          const paths = files.map((f) => f.path).filter(Boolean)
          if (paths.length === 0) return
          if (dropsIntoItself(files, folder)) return host.showToast(INTO_ITSELF_TEXT, true)
          if (e.ctrlKey || e.altKey) await host.copyRemotePaths(targetSession, paths, folder)
          else await invoke('sftp_move_remote_paths', { sessionId: targetSession, paths, targetDir: folder })
        }
        await refreshAfterDrop(targetSession, folder, leftTarget, source)
      } catch (err) {
        console.error('Failed to move/copy remote files:', err)
      }
    }
  }
  async function uploadInto(entries: DragFile[], sessionId: string, folder: string, leftTarget: boolean) {
    if (!host) return
    if (leftTarget) {
      await host.startBatchUpload(sessionId, entries, folder)
      await refreshAfterDrop(sessionId, folder, true, null)
    } else {
      await host.onBatchUpload(entries, folder)
    }
  }

  async function refreshAfterDrop(target: string, folder: string, leftTarget: boolean, source: string | null) {
    if (!host) return
    host.invalidateRemoteCache(target, folder)
    const left = host.leftSessionId()
    const jobs: Promise<unknown>[] = []
    if (left && (leftTarget || target === left || source === left)) {
      host.invalidateRemoteCache(left, host.leftRemotePath())
      jobs.push(host.onRefreshLeftRemote())
    }
    const browser = host.sessionId()
    if (browser && (target === browser || source === browser)) {
      host.invalidateRemoteCache(browser, host.remotePath())
      jobs.push(host.fetchRemoteDir(browser, host.remotePath(), { force: true }))
    }
    await Promise.allSettled(jobs)
  }

  function handleFolderDrop(e: DragEvent, side: Side, entry: DragFile, sessionId?: string | null) {
    if (!host || !entry.is_dir) return
    e.preventDefault()
    e.stopPropagation()
    clearAll()
    const remote = side === 'remote' || !!host.leftSessionId()
    const target = sessionId ?? (side === 'local' ? host.leftSessionId() : null) ?? host.sessionId()
    return dropInto(e, remote, remote ? target : null, entry.path, side === 'local' && remote, 'all')
  }

  function handleRemoteDrop(e: DragEvent, sessionId?: string | null, side: Side = 'remote') {
    if (!host) return
    e.preventDefault()
    e.stopPropagation()
    const drop = activeDropFolder.value
    clearAll()
    const target = sessionId ?? host.sessionId()
    if (!target) return
    const left = side === 'local' || (!!sessionId && sessionId === host.leftSessionId() && sessionId !== host.sessionId())
    const pane = left ? 'local' : 'remote'
    const folder = drop && drop.pane === pane ? drop.path
      : left ? host.leftRemotePath() || host.sessionRemotePath(target) || '/'
      : host.sessionRemotePath(target) || host.remotePath()
    return dropInto(e, true, target, folder, left, [1, 4, 6])
  }

  async function handleLocalDrop(e: DragEvent) {
    if (!host) return
    e.preventDefault()
    e.stopPropagation()
    const drop = activeDropFolder.value
    clearAll()
    const folder = drop && drop.pane === 'local' ? drop.path : host.localPath()
    const src = dropSource(e)
    activeDragging = null
    if (!src) return
    if (src !== 'files') {
      if (src.source === 'remote' && host.sessionId()) await host.onBatchDownload(src.files, folder)
      return
    }
    if (windowRoad) return // the window's drop event brings these files
    const paths = desktopPaths(e)
    if (paths.length === 0) return
    try {
      await invoke('sftp_copy_local_paths', { paths, targetDir: folder })
      await host.fetchLocalDir(host.localPath(), { force: true })
    } catch (err) {
      console.error('Failed to copy/upload files to left pane:', err)
    }
  }

  // ---- Files from the desktop through the window's drag events ---------------------------
  // In the program every desktop drop also arrives as the window's drop event, with its local
  // paths and the pointer's position: that road handles it, and the page's own drop of the same
  // files does nothing. Outside the program the page's drop is the road.
  let windowRoad: UnlistenFn | null = null
  let mounted = false

  /** Page coordinates of the shell's physical pointer position. */
  const pagePoint = (p: { x: number; y: number }) => {
    const ratio = window.devicePixelRatio || 1
    return { x: p.x / ratio, y: p.y / ratio }
  }
  const inside = (el: HTMLElement | null, p: { x: number; y: number }) => {
    const r = el?.getBoundingClientRect()
    return !!r && p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom
  }
  /**
   * The folder row under a page point of a pane, or the parent row's folder. The two drop events
   * of one desktop drop come in either order, and the page's own drag events may have cleared
   * the remembered target by then: the point decides.
   */
  function folderAt(pane: 'left' | 'right', p: { x: number; y: number }): DropTarget | null {
    if (!host || typeof document.elementFromPoint !== 'function') return null
    const side: Side = pane === 'left' ? 'local' : 'remote'
    const el = document.elementFromPoint(p.x, p.y)
    if (!el || !host.paneElement(pane)?.contains(el)) return null
    if (el.closest('tr.parent-row')) {
      const parent = host.parentFolder(side)
      return parent ? { pane: side, path: parent } : null
    }
    const path = el.closest('tr.file-row')?.getAttribute('data-path')
    return path && host.isFolder(side, path) ? { pane: side, path } : null
  }
  /** The pane under a physical pointer position, the right one first. */
  function paneAt(position: { x: number; y: number }): 'left' | 'right' | null {
    if (!host) return null
    const p = pagePoint(position)
    if (inside(host.paneElement('right'), p)) return 'right'
    if (inside(host.paneElement('left'), p)) return 'left'
    return null
  }

  async function onWindowDrag(ev: DragDropEvent) {
    if (!host || !host.active()) return
    if (ev.type === 'enter' || ev.type === 'over') {
      const pane = paneAt(ev.position)
      isRemoteDragActive.value = pane === 'right' && !activeDropFolder.value
      isLocalDragActive.value = pane === 'left' && !activeDropFolder.value
      return
    }
    if (ev.type === 'leave') {
      isRemoteDragActive.value = false
      isLocalDragActive.value = false
      return
    }
    clearAll()
    const pane = paneAt(ev.position)
    const drop = pane ? folderAt(pane, pagePoint(ev.position)) : null
    const paths = ev.paths
    if (pane === 'right') {
      if (!host.sessionId() || paths.length === 0) return
      const folder = drop && drop.pane === 'remote' ? drop.path : host.remotePath()
      try {
        const entries = await invoke<DragFile[]>('sftp_get_paths_metadata', { paths })
        await host.onBatchUpload(entries, folder)
      } catch (err) {
        console.error('Failed to resolve dropped desktop files:', err)
      }
    } else if (pane === 'left') {
      if (paths.length === 0) return
      const left = host.leftSessionId()
      const folder = drop && drop.pane === 'local' ? drop.path
        : left ? host.leftRemotePath() || host.sessionRemotePath(left) || '/'
        : host.localPath()
      try {
        if (left) {
          const entries = await invoke<DragFile[]>('sftp_get_paths_metadata', { paths })
          await host.startBatchUpload(left, entries, folder)
          await refreshAfterDrop(left, folder, true, null)
        } else {
          await invoke('sftp_copy_local_paths', { paths, targetDir: folder })
          host.invalidateLocalCache(folder)
          host.invalidateLocalCache(host.localPath())
          await host.fetchLocalDir(host.localPath(), { force: true })
        }
      } catch (err) {
        console.error('Failed to copy/upload dropped desktop files to left pane:', err)
      }
    }
  }

  /** Registers the window's drag events (the browser mounted); a registration that completes after the unmount is undone. */
  function mountWindowDrops() {
    mounted = true
    if (windowRoad || !isInProgram()) return
    try {
      getCurrentWindow()
        .onDragDropEvent((e) => void onWindowDrag(e.payload))
        .then((stop) => {
          if (mounted && !windowRoad) windowRoad = stop
          else stop()
        })
        .catch((err) => console.error('Failed to register webview drag-drop handler:', err))
    } catch (err) {
      console.error('Error initiating drag & drop listener:', err)
    }
  }
  function unmountWindowDrops() {
    mounted = false
    const stop = windowRoad
    windowRoad = null
    stop?.()
  }

  /** The drag events of one pane view, as the pane emits them. */
  function paneEvents(view: 'local' | 'right' | 'leftRemote', sessionOf: () => string | null) {
    const side: Side = view === 'right' ? 'remote' : 'local'
    const folderSide: Side = side
    return {
      dragstart: (e: DragEvent, entry: DragFile) =>
        view === 'local' ? handleLocalDragStart(e, entry) : handleRemoteDragStart(e, entry, sessionOf(), view === 'leftRemote' ? 'left' : 'right'),
      dragend: handleDragEnd,
      dragenter: (e: DragEvent) => paneEnter(side, e),
      dragover: (e: DragEvent) => paneOver(side, e),
      dragleave: (e: DragEvent) => paneLeave(side, e),
      drop: (e: DragEvent) => (view === 'local' ? handleLocalDrop(e) : handleRemoteDrop(e, sessionOf(), side)),
      'folder-dragover': (e: DragEvent, entry: DragFile) => handleFolderDragOver(e, folderSide, entry),
      'folder-dragleave': (entry: DragFile) => handleFolderDragLeave(folderSide, entry),
      'folder-drop': (e: DragEvent, entry: DragFile) => handleFolderDrop(e, folderSide, entry, view === 'local' ? null : sessionOf()),
      'parent-folder-dragover': (e: DragEvent) => { const p = parentEntry(side); if (p) handleFolderDragOver(e, folderSide, p) },
      'parent-folder-dragleave': () => { const p = parentEntry(side); if (p) handleFolderDragLeave(folderSide, p) },
      'parent-folder-drop': (e: DragEvent) => { const p = parentEntry(side); if (p) return handleFolderDrop(e, folderSide, p, view === 'local' ? null : sessionOf()) },
    }
  }

  return {
    activeDropFolder, isRemoteDragActive, isLocalDragActive, paneEvents, attach,
    handleLocalDragStart, handleRemoteDragStart, handleDragEnd, handleFolderDragOver, handleFolderDragLeave,
    handleFolderDrop, handleRemoteDrop, handleLocalDrop, mountWindowDrops, unmountWindowDrops,
  }
}
