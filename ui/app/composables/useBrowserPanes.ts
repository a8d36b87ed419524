// The browser's three pane views (local, right, left remote) and what they show: the left
// pane's source and its remote listing, rows, selection, sorting, filter, folder history,
// navigation, bookmarks and the properties each pane is given.
import { computed, nextTick, reactive, ref, shallowRef, toRaw, watch, type Ref } from 'vue'
import type SftpFilePane from '~/components/Sftp/Panes/SftpFilePane.vue'
import type { Side } from '~/composables/useBrowserKeyboard'
import type { DropTarget } from '~/composables/useBrowserDragDrop'
import { errorText, invoke } from '~/lib/bridge'
import type { ComparisonResult } from '~/lib/folder-comparison'
import {
  clickSelection, contextMenuPosition, gitStatusWord, historyAfterMove, loadSort, localParentPath, nextSort,
  recordHistory, remoteParentPath, shownRows, type History, type SortColumn, type SortOrder,
} from '~/lib/pane-rules'
import { local } from '~/lib/storage'
import { useSettingsStore } from '~/stores/settings'
import { useSftpStore, type LocalFileEntry, type SftpFileEntry } from '~/stores/sftp'
import { useSshStore } from '~/stores/ssh'

export type Entry = SftpFileEntry | LocalFileEntry
export type ViewId = 'local' | 'right' | 'leftRemote'
type PaneInstance = InstanceType<typeof SftpFilePane>

const DEFAULT_REMOTE_BOOKMARKS = ['/', '/var/www', '/etc', '/home']
/** The style of a row that is neither selected, a drop target nor compared: one object for all. */
const PLAIN_ROW_STYLE: Readonly<Record<string, string>> = Object.freeze({ borderLeft: '3px solid transparent', color: 'var(--color-text-main)' })

export interface CompareHooks {
  result(): ComparisonResult | null
  shown(pane: Side, e: Entry): boolean
  style(pane: Side, e: Entry): Record<string, string> | null
}

export interface BrowserProps {
  sessionId(): string | null
  active(): boolean
}

function makeView(sortPrefix: string) {
  const s = loadSort(sortPrefix)
  return reactive({
    sortPrefix,
    selected: new Set<string>() as Set<string>,
    lastClicked: null as number | null,
    parentSelected: false,
    history: { entries: [], index: -1 } as History,
    /** A Back or Forward move runs: the folder it reaches is not recorded. */
    historyMove: false,
    showFilter: false,
    query: '',
    sortBy: s.sortBy as SortColumn,
    sortOrder: s.sortOrder as SortOrder,
  })
}

export function useBrowserPanes(props: BrowserProps, activeDropFolder: Ref<DropTarget | null>) {
  const sftp = useSftpStore()
  const ssh = useSshStore()
  const settings = useSettingsStore()

  const leftPaneSource = ref<string>('local')
  const activePane = ref<Side>('local')
  const leftRemotePath = ref('/')
  const leftRemoteFiles = shallowRef<SftpFileEntry[]>([])
  const leftLoading = ref(false)
  const leftError = ref<string | null>(null)
  const showHiddenFiles = ref(false)
  // Folder comparison state; its module sets the hooks that filter and colour the rows.
  const isComparing = ref(false)
  const hideIdenticalFiles = ref(false)
  const compareHooks = shallowRef<CompareHooks | null>(null)
  const comparisonResult = computed(() => compareHooks.value?.result() ?? null)
  const leftPaneRef = ref<PaneInstance | null>(null)
  const rightPaneRef = ref<PaneInstance | null>(null)
  const contextMenu = reactive<{ show: boolean; x: number; y: number; pane: Side; targetItem: Entry | null }>({
    show: false, x: 0, y: 0, pane: 'local', targetItem: null,
  })
  /** Menus outside the panes (the transfer queue's) close with the panes' menus. */
  const otherMenuClosers: Array<() => void> = []

  const leftIsRemote = computed(() => leftPaneSource.value !== 'local')
  const leftSessionId = computed(() => (leftIsRemote.value ? leftPaneSource.value : null))

  const views = { local: makeView('local'), right: makeView('remote'), leftRemote: makeView('left_remote') }
  const localSelectionAnchor = ref<number | null>(null)
  const remoteSelectionAnchor = ref<number | null>(null)
  const leftViewId = computed<ViewId>(() => (leftIsRemote.value ? 'leftRemote' : 'local'))
  const viewOfSide = (side: Side): ViewId => (side === 'local' ? leftViewId.value : 'right')
  const paneSide = (id: ViewId): Side => (id === 'right' ? 'remote' : 'local')
  const anchorRef = (id: ViewId) => (id === 'right' ? remoteSelectionAnchor : localSelectionAnchor)
  const paneRefOf = (id: ViewId) => (id === 'right' ? rightPaneRef.value : leftPaneRef.value)

  const compared = <T extends Entry>(side: Side, rows: T[]) => {
    const hooks = compareHooks.value
    return hooks ? rows.filter((e) => hooks.shown(side, e)) : rows
  }
  const localRows = computed(() =>
    compared('local', shownRows<LocalFileEntry>({ entries: sftp.localFiles, showHidden: showHiddenFiles.value, filter: views.local.query, sortBy: views.local.sortBy, sortOrder: views.local.sortOrder })),
  )
  const rightRows = computed(() =>
    compared('remote', shownRows<SftpFileEntry>({ entries: sftp.remoteFiles, showHidden: showHiddenFiles.value, filter: views.right.query, sortBy: views.right.sortBy, sortOrder: views.right.sortOrder })),
  )
  const leftRows = computed(() =>
    shownRows<SftpFileEntry>({ entries: leftRemoteFiles.value, showHidden: showHiddenFiles.value, filter: views.leftRemote.query, sortBy: views.leftRemote.sortBy, sortOrder: views.leftRemote.sortOrder }),
  )
  const rowsOf = (id: ViewId): readonly Entry[] => (id === 'local' ? localRows.value : id === 'right' ? rightRows.value : leftRows.value)

  // Selections are replaced whole, never changed in place: reading the raw set keeps a long
  // listing from tracking every lookup. Only shown rows count as selected.
  const selectedIn = (id: ViewId) => toRaw(views[id].selected)
  const selectedRows = (id: ViewId) => computed(() => { const sel = selectedIn(id); return rowsOf(id).filter((e) => sel.has(e.path)) })
  const selected = { local: selectedRows('local'), right: selectedRows('right'), leftRemote: selectedRows('leftRemote') }
  const selectedOf = (id: ViewId): Entry[] => selected[id].value

  // Rows that the filter (or the hidden-files switch) takes away leave the selection.
  for (const id of ['local', 'right', 'leftRemote'] as const) {
    watch(
      () => rowsOf(id),
      (rows) => {
        const v = views[id]
        const sel = toRaw(v.selected)
        if (sel.size === 0) return
        const shown = rows.filter((r) => sel.has(r.path)).map((r) => r.path)
        if (shown.length === sel.size) return
        v.selected = new Set(shown)
        if (shown.length === 0) v.lastClicked = null
      },
    )
  }

  const localParent = computed(() => localParentPath(sftp.localPath))
  const remoteParent = computed(() => (props.sessionId() ? remoteParentPath(sftp.remotePath) : null))
  const leftRemoteParent = computed(() => (leftIsRemote.value ? remoteParentPath(leftRemotePath.value) : null))
  const parentOf = (id: ViewId) => (id === 'local' ? localParent.value : id === 'right' ? remoteParent.value : leftRemoteParent.value)
  const folderOf = (id: ViewId) => (id === 'local' ? sftp.localPath : id === 'right' ? sftp.remotePath : leftRemotePath.value)

  function clearSelection(id: ViewId, opts: { anchor?: boolean } = {}) {
    const v = views[id]
    v.selected = new Set()
    v.lastClicked = null
    v.parentSelected = false
    if (opts.anchor !== false) anchorRef(id).value = null
  }

  function closeMenus() {
    contextMenu.show = false
    leftPaneRef.value?.closeAllDropdowns()
    rightPaneRef.value?.closeAllDropdowns()
    for (const close of otherMenuClosers) close()
  }

  // ---- Listing ------------------------------------------------------------------------
  async function fetchLeftRemoteDir(sessionId: string | null, path?: string) {
    if (!sessionId || sessionId === 'local') return
    leftLoading.value = true
    leftError.value = null
    const folder = path || leftRemotePath.value || '.'
    try {
      const [canonical, entries] = await invoke<[string, SftpFileEntry[]]>('sftp_list_remote', { sessionId, path: folder })
      // Only the listing of the session the left pane still shows is kept.
      if (leftPaneSource.value === sessionId) {
        leftRemotePath.value = canonical
        leftRemoteFiles.value = entries
      }
      sftp.sessionRemotePaths = { ...sftp.sessionRemotePaths, [sessionId]: canonical }
    } catch (err) {
      console.error('Failed to fetch left remote dir:', err)
      if (leftPaneSource.value === sessionId) leftError.value = errorText(err)
    } finally {
      leftLoading.value = false
    }
  }

  function listView(id: ViewId, path: string, options: { force?: boolean } = {}) {
    const sessionId = props.sessionId()
    if (id === 'local') return sftp.fetchLocalDir(path, options)
    if (id === 'right') return sessionId ? sftp.fetchRemoteDir(sessionId, path, options) : Promise.resolve()
    return fetchLeftRemoteDir(leftSessionId.value, path)
  }

  // ---- Navigation ---------------------------------------------------------------------
  const sameName = (a: string, b: string) => a.toLowerCase() === b.toLowerCase()

  function followInOther(id: ViewId, name: string) {
    const sessionId = props.sessionId()
    if (!sftp.isSynchronizedBrowsing || !sessionId) return
    if (id === 'local') {
      const match = sftp.remoteFiles.find((e) => e.is_dir && sameName(e.name, name))
      if (match) void sftp.fetchRemoteDir(sessionId, match.path)
    } else if (id === 'right') {
      const match = sftp.localFiles.find((e) => e.is_dir && sameName(e.name, name))
      if (match) void sftp.fetchLocalDir(match.path)
    }
  }

  function openFolder(id: ViewId, path: string, name: string) {
    void listView(id, path)
    followInOther(id, name)
  }

  function navigateUp(id: ViewId) {
    const parent = parentOf(id)
    const sessionId = props.sessionId()
    if (!parent) return
    void listView(id, parent)
    if (sftp.isSynchronizedBrowsing && sessionId) {
      if (id === 'local' && remoteParent.value) void sftp.fetchRemoteDir(sessionId, remoteParent.value)
      if (id === 'right' && localParent.value) void sftp.fetchLocalDir(localParent.value)
    }
  }

  async function navigateHistory(id: ViewId, delta: number) {
    const v = views[id]
    const h = v.history
    const next = h.index + delta
    if (next < 0 || next >= h.entries.length || v.historyMove) return
    v.historyMove = true
    try {
      await listView(id, h.entries[next]!)
    } finally {
      v.historyMove = false
    }
    // The index moves only when the listing reached the folder.
    v.history = historyAfterMove(v.history, next, folderOf(id))
  }
  const canBack = (id: ViewId) => views[id].history.index > 0
  const canForward = (id: ViewId) => views[id].history.index < views[id].history.entries.length - 1

  function navigateTo(id: ViewId, path: string) {
    void listView(id, path)
  }

  function record(id: ViewId, folder: string) {
    const v = views[id]
    if (folder && !v.historyMove) v.history = recordHistory(v.history, folder)
  }

  // Folder changes clear the selection (and the filter, except in the left remote view) and
  // are recorded in the history. Synchronous, so that a Back or Forward move is told apart.
  watch(
    () => sftp.localPath,
    (p) => {
      views.local.query = ''
      views.local.showFilter = false
      clearSelection('local')
      record('local', p)
    },
    { flush: 'sync' },
  )
  watch(
    () => sftp.remotePath,
    () => {
      views.right.query = ''
      views.right.showFilter = false
      clearSelection('right')
    },
    { flush: 'sync' },
  )
  // The right view records folders that a listing of the browser's session returned: the store
  // sets `remotePath` to the folder asked for ("." included) before its listing answers.
  watch(
    () => {
      const id = props.sessionId()
      const listed = id ? sftp.sessionRemotePaths[id] : undefined
      return id && listed && listed === sftp.remotePath && sftp.currentSessionId === id ? listed : ''
    },
    (folder) => record('right', folder),
    { flush: 'sync' },
  )
  watch(
    leftRemotePath,
    (p) => {
      const v = views.leftRemote
      v.selected = new Set()
      v.lastClicked = null
      v.parentSelected = false
      if (leftIsRemote.value) record('leftRemote', p)
    },
    { flush: 'sync' },
  )

  // ---- Selection ----------------------------------------------------------------------
  function onRowClick(id: ViewId, e: MouseEvent, index: number) {
    closeMenus()
    activePane.value = paneSide(id)
    const v = views[id]
    v.parentSelected = false
    anchorRef(id).value = index
    const next = clickSelection({ selected: v.selected, lastClicked: v.lastClicked }, rowsOf(id), index, {
      shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey,
    })
    v.selected = next.selected
    v.lastClicked = next.lastClicked
  }
  function onEmptyClick(id: ViewId) {
    closeMenus()
    activePane.value = paneSide(id)
    clearSelection(id)
  }
  function onParentClick(id: ViewId) {
    closeMenus()
    activePane.value = paneSide(id)
    const v = views[id]
    v.parentSelected = true
    v.selected = new Set()
    v.lastClicked = -1
    anchorRef(id).value = -1
  }
  function selectAll(side: Side) {
    const id = viewOfSide(side)
    const rows = rowsOf(id)
    views[id].selected = new Set(rows.map((r) => r.path))
    if (rows.length > 0) views[id].lastClicked = 0
  }
  /** A dragged row becomes the only selection unless it is selected; the view's selection is dragged then. */
  function selectForDrag(id: ViewId, entry: Entry): Entry[] {
    const v = views[id]
    if (!v.selected.has(entry.path)) {
      v.selected = new Set([entry.path])
      v.lastClicked = rowsOf(id).findIndex((r) => r.path === entry.path)
      return [entry]
    }
    return selectedOf(id)
  }
  function onContextMenu(id: ViewId, e: MouseEvent, entry: Entry | null) {
    e.preventDefault()
    const v = views[id]
    if (entry) {
      if (!v.selected.has(entry.path)) {
        v.selected = new Set([entry.path])
        v.lastClicked = rowsOf(id).findIndex((r) => r.path === entry.path)
      }
    } else if (id === 'leftRemote') {
      v.selected = new Set()
      v.lastClicked = null
    } else {
      clearSelection(id)
    }
    const pos = contextMenuPosition(e.clientX, e.clientY, window.innerWidth, window.innerHeight)
    Object.assign(contextMenu, { show: true, x: pos.x, y: pos.y, pane: paneSide(id), targetItem: entry })
  }

  function scrollToRow(side: Side, index: number) {
    const pane = side === 'local' ? leftPaneRef.value : rightPaneRef.value
    pane?.scrollToIndex(index)
    void nextTick(() => {
      const prefix = side === 'local' ? 'local' : 'remote'
      const el = document.getElementById(index < 0 ? `${prefix}-row-parent` : `${prefix}-row-${index}`)
      el?.scrollIntoView({ block: 'nearest' })
    })
  }

  // ---- Sorting and filter -------------------------------------------------------------
  function onSort(id: ViewId, column: SortColumn) {
    const v = views[id]
    const next = nextSort(v, column)
    v.sortBy = next.sortBy
    v.sortOrder = next.sortOrder
    local.setItem(`tarnvale_${v.sortPrefix}_sort_by`, next.sortBy)
    local.setItem(`tarnvale_${v.sortPrefix}_sort_order`, next.sortOrder)
  }

  const filterInputOf = (id: ViewId) => (paneRefOf(id)?.filterInputRef as HTMLInputElement | null | undefined) ?? null
  function focusFilter(id: ViewId, select: boolean) {
    void nextTick(() => {
      const input = filterInputOf(id)
      input?.focus()
      if (select) input?.select()
    })
  }
  function toggleFilter(side: Side) {
    if (side === 'remote' && !props.sessionId()) side = 'local'
    const id = viewOfSide(side)
    const v = views[id]
    if (id === 'leftRemote') {
      if (v.showFilter) {
        if (v.query) focusFilter(id, false)
        else v.showFilter = false
        return
      }
      v.showFilter = true
      activePane.value = 'local'
      focusFilter(id, false)
      return
    }
    const input = filterInputOf(id)
    if (v.showFilter && input && document.activeElement === input) {
      if (v.query) input.select()
      else v.showFilter = false
      return
    }
    v.showFilter = true
    activePane.value = paneSide(id)
    focusFilter(id, true)
  }
  function onFilterEsc(id: ViewId) {
    const v = views[id]
    if (id === 'leftRemote') {
      v.showFilter = false
      return
    }
    if (v.query) {
      v.query = ''
      return
    }
    v.showFilter = false
    filterInputOf(id)?.blur()
  }

  // ---- Bookmarks ----------------------------------------------------------------------
  const localBookmarks = ref<string[]>([])
  const remoteBookmarks = ref<string[]>([...DEFAULT_REMOTE_BOOKMARKS])
  function loadBookmarks() {
    try {
      const l = local.getItem('tarnvale_local_bookmarks')
      localBookmarks.value = l === null ? [] : (JSON.parse(l) as string[])
      const r = local.getItem('tarnvale_remote_bookmarks')
      remoteBookmarks.value = r === null ? [...DEFAULT_REMOTE_BOOKMARKS] : (JSON.parse(r) as string[])
    } catch (err) {
      console.error('Failed to load bookmarks:', err)
    }
  }
  function toggleBookmark(id: ViewId, folder?: string) {
    const isLocal = id === 'local'
    const list = isLocal ? localBookmarks : remoteBookmarks
    const target = folder ?? folderOf(id)
    if (!target) return
    list.value = list.value.includes(target) ? list.value.filter((b) => b !== target) : [...list.value, target]
    local.setItem(isLocal ? 'tarnvale_local_bookmarks' : 'tarnvale_remote_bookmarks', JSON.stringify(list.value))
    closeMenus()
  }

  // ---- Row style and git letters ------------------------------------------------------
  function getRowStyle(isLeft: boolean, path: string, entry?: Entry): Record<string, string> {
    const id: ViewId = isLeft ? leftViewId.value : 'right'
    const drop = activeDropFolder.value
    const isDrop = !!drop && drop.pane === (isLeft ? 'local' : 'remote') && drop.path === path
    if (views[id].selected.has(path) || isDrop) {
      return {
        background: `color-mix(in srgb, ${isLeft ? 'var(--color-accent)' : 'var(--color-accent-secondary)'} 22%, var(--color-bg-pane))`,
        borderLeft: `3px solid ${isLeft ? 'var(--color-accent)' : 'var(--color-accent-secondary)'}`,
        color: 'var(--color-text-main)',
      }
    }
    const cmp = entry && id !== 'leftRemote' ? compareHooks.value?.style(isLeft ? 'local' : 'remote', entry) : null
    return cmp ? { ...PLAIN_ROW_STYLE, ...cmp } : PLAIN_ROW_STYLE
  }
  function getGitStatus(isLocal: boolean, entry: Entry) {
    return gitStatusWord(isLocal ? sftp.localGitStatus : sftp.remoteGitStatus, entry)
  }
  const cellPaddingClass = computed(() => {
    const d = settings.browserRowDensity
    return d === 'compact' ? 'cell-compact' : d === 'relaxed' ? 'cell-relaxed' : 'cell-normal'
  })

  // ---- Sources ------------------------------------------------------------------------
  function chooseLeftSource(source: string) {
    leftPaneSource.value = source
    clearSelection('local')
    clearSelection('leftRemote')
    if (source !== 'local') {
      isComparing.value = false
      const p = leftRemotePath.value
      void fetchLeftRemoteDir(source, p && p !== '/' ? p : '.')
    }
  }
  function chooseRightSource(source: string) {
    if (source !== props.sessionId() && source !== 'local') ssh.setActiveSession(source)
  }
  watch(
    () => ssh.sessions.map((s) => s.sessionId),
    (ids) => {
      if (leftIsRemote.value && !ids.includes(leftPaneSource.value)) leftPaneSource.value = 'local'
    },
  )

  /** A new session in the right pane: its view starts over. */
  function resetRightView() {
    clearSelection('right')
    views.right.query = ''
    views.right.showFilter = false
    views.right.history = { entries: [], index: -1 }
  }

  /**
   * Follows the browser's session and visibility: a new session starts the right view over and
   * makes the right pane active; `onNewSession` resets what else belongs to the session.
   */
  function followSession(onNewSession: () => void) {
    let lastSession: string | null | undefined
    watch(
      () => [props.sessionId(), props.active()] as const,
      ([id, active]) => {
        if (id !== lastSession) {
          lastSession = id
          resetRightView()
          onNewSession()
          closeMenus()
          if (id) {
            activePane.value = 'remote'
            // The frame has switched the store already when it activated the tab.
            if (sftp.currentSessionId !== id) void sftp.switchSession(id)
          } else {
            activePane.value = 'local'
            isComparing.value = false
            void sftp.switchSession(null)
          }
        } else if (id && active && sftp.remoteFiles.length === 0 && !sftp.isLoadingRemote) {
          void sftp.switchSession(id)
        } else if (!id) {
          activePane.value = 'local'
        }
        if (active && sftp.localFiles.length === 0 && !sftp.isLoadingLocal) void sftp.initLocal()
      },
      { immediate: true },
    )
  }

  // ---- What each pane is given --------------------------------------------------------
  const sessionCount = computed(() => ssh.sessions.length)
  function paneBindings(id: ViewId) {
    const v = views[id]
    const isLeft = id !== 'right'
    return {
      active: activePane.value === (isLeft ? 'local' : 'remote'),
      isComparing: isComparing.value,
      hideIdenticalFiles: hideIdenticalFiles.value,
      comparisonResult: comparisonResult.value,
      showHiddenFiles: showHiddenFiles.value,
      selectedPaths: v.selected,
      selectedFiles: selectedOf(id),
      filteredFiles: rowsOf(id),
      sortBy: v.sortBy,
      sortOrder: v.sortOrder,
      showFilter: v.showFilter,
      searchQuery: v.query,
      activeDropFolder: activeDropFolder.value,
      canNavigateUp: !!parentOf(id),
      canNavigateBack: canBack(id),
      canNavigateForward: canForward(id),
      parentPath: parentOf(id),
      isParentSelected: v.parentSelected,
      cellPaddingClass: cellPaddingClass.value,
      currentPath: folderOf(id),
      getRowStyle,
      getGitStatus,
    }
  }
  /** The properties that differ between the local pane, the left remote pane and the right pane. */
  function paneRole(id: ViewId) {
    const sessionId = props.sessionId()
    if (id === 'local') {
      return { kind: 'local' as const, sessionId, bookmarks: localBookmarks.value, allowSwitchSource: true, currentSource: 'local' }
    }
    if (id === 'leftRemote') {
      return {
        kind: 'remote' as const, sessionId: leftSessionId.value, bookmarks: remoteBookmarks.value, allowSwitchSource: true,
        currentSource: leftPaneSource.value, isLeftPane: true, compareDisabled: true, isLoading: leftLoading.value,
        remoteError: leftError.value, totalCount: leftRemoteFiles.value.length,
      }
    }
    return {
      kind: 'remote' as const, sessionId, bookmarks: remoteBookmarks.value, allowSwitchSource: sessionCount.value > 1,
      currentSource: sessionId ?? '', compareDisabled: leftIsRemote.value,
    }
  }

  return {
    sftp, leftPaneSource, activePane, leftRemotePath, leftRemoteFiles, leftLoading, leftError, showHiddenFiles,
    isComparing, hideIdenticalFiles, comparisonResult, compareHooks, leftPaneRef, rightPaneRef, activeDropFolder, contextMenu,
    otherMenuClosers, leftIsRemote, leftSessionId, views, leftViewId, viewOfSide, paneSide, anchorRef, paneRefOf,
    rowsOf, selectedOf, parentOf, folderOf, clearSelection, closeMenus, fetchLeftRemoteDir, listView, openFolder,
    navigateUp, navigateHistory, canBack, canForward, navigateTo, onRowClick, onEmptyClick, onParentClick, selectAll, selectForDrag,
    onContextMenu, scrollToRow, onSort, filterInputOf, toggleFilter, onFilterEsc, loadBookmarks, toggleBookmark,
    chooseLeftSource, chooseRightSource, followSession, paneBindings, paneRole,
  }
}

export type BrowserPanes = ReturnType<typeof useBrowserPanes>
