// The file browser's keyboard: one window listener for the commands of the key map (with
// fixed fallback keys) and the fixed keys, and row navigation in the active pane with the
// arrows, Home, End, Enter and type-ahead; `useBrowserKeys` wires it to the browser.
import { nextTick, onBeforeUnmount, onMounted } from 'vue'
import type { BrowserCommands } from '~/composables/useBrowserCommands'
import type { BrowserDialogs } from '~/composables/useBrowserDialogs'
import type { BrowserPanes, Entry } from '~/composables/useBrowserPanes'
import { isAnyModalOpen } from '~/composables/useDialogHost'
import { matchesShortcut, type Keymaps } from '~/lib/keymaps'
import { findTypeAheadMatch } from '~/lib/pane-rules'
import { useSettingsStore } from '~/stores/settings'

export type Side = 'local' | 'remote'
export const TYPE_AHEAD_MS = 700

export interface KeyRow {
  name: string
  path: string
  is_dir: boolean
}

/** What the keyboard reads and writes of one pane's view. */
export interface KeyboardView {
  rows(): readonly KeyRow[]
  selectedPaths(): ReadonlySet<string>
  setSelection(paths: Set<string>): void
  lastClicked(): number | null
  setLastClicked(i: number | null): void
  anchor(): number | null
  setAnchor(i: number | null): void
  parentSelected(): boolean
  setParentSelected(v: boolean): void
  canGoUp(): boolean
  filterShown(): boolean
  filterText(): string
  setFilterText(t: string): void
  setFilterShown(v: boolean): void
  filterInput(): HTMLInputElement | null
}

export interface BrowserKeyboardOptions {
  active(): boolean
  sessionId(): string | null
  activePane(): Side
  view(side: Side): KeyboardView
  keymaps(): Keymaps
  showQuickLook(): boolean
  closeQuickLook(): void
  showEditorModal(): boolean
  showDeleteConfirmModal(): boolean
  isComparing(): boolean
  hideIdenticalFiles(): boolean
  setHideIdenticalFiles(v: boolean): void
  isAnyModalOpen(): boolean
  clipboardHasEntries(): boolean
  hasConflictDialog(): boolean
  onEditPath(): void
  onTogglePane(): void
  onRefresh(side: Side, both: boolean): void
  onTransferCopy(): void
  onTransferMove(): void
  onNewFolder(side: Side): void
  onNavigateBack(side: Side): void
  onNavigateForward(side: Side): void
  onNavigateLocalUp(): void
  onNavigateRemoteUp(): void
  onRenameSelected(): void
  onDeleteLocal(entries: KeyRow[]): void
  onDeleteRemote(entries: KeyRow[]): void
  onToggleComparison(): void
  onToggleFilter(side: Side): void
  onSelectAll(side: Side): void
  onOpenQuickLook(): void
  onCloseDeleteConfirm(): void
  onCloseContextMenu(): void
  onCloseOtherModals(): void
  onResolveConflictSkip(): void
  onLocalRowDoubleClick(entry: KeyRow): void
  onRemoteRowDoubleClick(entry: KeyRow): void
  onScrollToRow(side: Side, index: number): void
  onCopy(side: Side, entries: KeyRow[]): void
  onCut(side: Side, entries: KeyRow[]): void
  onPaste(side: Side): void
  onDuplicate(side: Side, entry: KeyRow): void
  typeAheadMs?: number
}

const EDITOR_CLASSES = ['.cm-editor', '.monaco-editor', '.xterm', '.terminal']

export function isTypingTarget(target: EventTarget | Element | KeyboardEvent | null | undefined): boolean {
  const t = target && 'target' in (target as KeyboardEvent) && !(target instanceof Element) ? (target as KeyboardEvent).target : target
  if (!t || !(t instanceof Element)) return false
  const tag = t.tagName
  if (tag === 'INPUT' || tag === 'TEXTAREA') return true
  if ((t as HTMLElement).isContentEditable) return true
  return EDITOR_CLASSES.some((c) => !!t.closest(c))
}

/** A pane's row list (focusable) or the page itself: where Tab switches the panes. */
export function isPaneOrPage(target: EventTarget | null | undefined): boolean {
  if (!target || !(target instanceof Element)) return true
  if (target === document.body || target === document.documentElement) return true
  return !!target.closest('[data-pane-list]')
}

/** A control that Enter and Space activate and Tab leaves as in any page. */
export function isControlTarget(target: EventTarget | null | undefined): boolean {
  if (!target || !(target instanceof Element) || isPaneOrPage(target)) return false
  return !!target.closest('button, a[href], select, summary, input, textarea, [role="button"], [role="menuitem"], [role="tab"], [tabindex]')
}

export function useBrowserKeyboard(o: BrowserKeyboardOptions) {
  const typeAheadMs = o.typeAheadMs ?? TYPE_AHEAD_MS
  let buffer = ''
  let bufferSide: Side | null = null
  let bufferTimer: ReturnType<typeof setTimeout> | null = null

  function clearTypeAhead() {
    buffer = ''
    bufferSide = null
    if (bufferTimer) clearTimeout(bufferTimer)
    bufferTimer = null
  }

  const selectedRows = (side: Side): KeyRow[] => {
    const v = o.view(side)
    const sel = v.selectedPaths()
    return v.rows().filter((r) => sel.has(r.path))
  }

  function applySelection(isLocal: boolean, index: number, from: number | null, extend: boolean) {
    const side: Side = isLocal ? 'local' : 'remote'
    const v = o.view(side)
    if (index === -1) {
      v.setParentSelected(true)
      v.setSelection(new Set())
      v.setLastClicked(-1)
      v.setAnchor(-1)
      o.onScrollToRow(side, -1)
      return
    }
    const rows = v.rows()
    if (!rows[index]) return
    v.setParentSelected(false)
    if (extend && from !== null && from >= 0) {
      const anchor = v.anchor()
      const a = anchor !== null && anchor >= 0 ? anchor : from
      const lo = Math.min(a, index)
      const hi = Math.max(a, index)
      const next = new Set<string>()
      for (let i = lo; i <= hi; i++) if (rows[i]) next.add(rows[i]!.path)
      v.setSelection(next)
      v.setLastClicked(index)
      if (anchor === null || anchor < 0) v.setAnchor(a)
    } else {
      v.setAnchor(index)
      v.setLastClicked(index)
      v.setSelection(new Set([rows[index]!.path]))
    }
    o.onScrollToRow(side, index)
  }

  function currentIndex(v: KeyboardView): number | null {
    if (v.parentSelected()) return -1
    const rows = v.rows()
    const last = v.lastClicked()
    if (last !== null && last >= 0 && last < rows.length) return last
    const sel = v.selectedPaths()
    const i = rows.findIndex((r) => sel.has(r.path))
    return i >= 0 ? i : null
  }

  function focusFirstItem(side: Side) {
    const v = o.view(side)
    if (v.rows().length === 0) return
    applySelection(side === 'local', 0, null, false)
    v.filterInput()?.blur()
  }

  function typeAhead(side: Side, ch: string) {
    const v = o.view(side)
    const c = ch.toLowerCase()
    if (bufferSide !== side) {
      buffer = ''
      bufferSide = side
    }
    if (bufferTimer) clearTimeout(bufferTimer)
    bufferTimer = setTimeout(() => {
      buffer = ''
      bufferTimer = null
    }, typeAheadMs)
    buffer += c
    const rows = v.rows()
    const cur = currentIndex(v)
    const curRow = cur !== null && cur >= 0 ? cur : null
    let found: number | null
    if (buffer.length === 1 || [...buffer].every((x) => x === c)) {
      found = findTypeAheadMatch(rows, c, curRow, true)
    } else {
      found = findTypeAheadMatch(rows, buffer, curRow, false)
      if (found === null) {
        buffer = c
        found = findTypeAheadMatch(rows, c, curRow, true)
      }
    }
    if (found !== null) applySelection(side === 'local', found, null, false)
  }

  function handleKeyNavigation(e: KeyboardEvent) {
    if (!o.active() || isTypingTarget(e) || o.isAnyModalOpen()) return
    const side = o.activePane()
    const v = o.view(side)
    const rows = v.rows()
    const canUp = v.canGoUp()
    if (rows.length === 0 && !canUp) return
    const first = canUp ? -1 : 0
    const last = rows.length - 1
    const cur = currentIndex(v)
    const isLocal = side === 'local'
    const nav = ['ArrowDown', 'ArrowUp', 'Home', 'End', 'Enter']
    if (nav.includes(e.key)) {
      clearTypeAhead()
      e.preventDefault()
    }
    switch (e.key) {
      case 'ArrowDown': {
        const target = cur === null ? first : Math.min(last, cur + 1)
        applySelection(isLocal, target, cur, e.shiftKey)
        return
      }
      case 'ArrowUp': {
        const target = cur === null ? last : Math.max(first, cur - 1)
        applySelection(isLocal, target, cur, e.shiftKey)
        return
      }
      case 'Home':
        applySelection(isLocal, first, null, false)
        return
      case 'End':
        applySelection(isLocal, last, null, false)
        return
      case 'Enter': {
        if (cur === -1) {
          if (isLocal) o.onNavigateLocalUp()
          else o.onNavigateRemoteUp()
        } else if (cur !== null && rows[cur]) {
          if (isLocal) o.onLocalRowDoubleClick(rows[cur]!)
          else o.onRemoteRowDoubleClick(rows[cur]!)
        }
        return
      }
      default:
        break
    }
    if (e.key.length === 1 && e.key.trim() !== '' && !e.ctrlKey && !e.metaKey && !e.altKey && rows.length > 0) {
      typeAhead(side, e.key)
    }
  }

  function handleGlobalKeyDown(e: KeyboardEvent) {
    if (!o.active() || o.showEditorModal()) return
    const typing = isTypingTarget(e)
    const modal = o.isAnyModalOpen()
    const guarded = typing || modal
    const ctrl = e.ctrlKey || e.metaKey
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
    const km = o.keymaps()
    const sc = (id: string) => (typeof km[id] === 'string' ? km[id]!.trim() : '')
    const match = (id: string, fallback: (ev: KeyboardEvent) => boolean) => (sc(id) ? matchesShortcut(e, sc(id)) : fallback(e))
    const done = () => {
      e.preventDefault()
      e.stopPropagation()
    }
    const side = o.activePane()
    const plain = (k: string) => e.key === k && !ctrl && !e.altKey && !e.shiftKey

    // Tab, Enter and Space on a toolbar or path-bar control work as on any page.
    if (isControlTarget(e.target) && !ctrl && !e.altKey && (e.key === 'Tab' || e.key === 'Enter' || e.code === 'Space')) return

    // 1. Quick look owns the keys while it is open.
    if (o.showQuickLook()) {
      if (e.key === 'Escape' || (e.code === 'Space' && !typing)) {
        done()
        o.closeQuickLook()
      }
      return
    }
    if (match('editPath', () => ctrl && !e.shiftKey && !e.altKey && key === 'l')) {
      if (modal) return
      done()
      o.onEditPath()
      return
    }
    if (match('togglePane', () => plain('Tab'))) {
      if (guarded) return
      done()
      o.onTogglePane()
      return
    }
    const isF5 = e.key === 'F5' && !e.altKey
    if (match('refresh', () => isF5) || isF5 || (ctrl && !e.altKey && key === 'r')) {
      if (modal) return
      done()
      o.onRefresh(side, ctrl || e.shiftKey)
      return
    }
    if (sc('transferCopy') && matchesShortcut(e, sc('transferCopy'))) {
      if (guarded) return
      done()
      o.onTransferCopy()
      return
    }
    if (match('transferMove', () => plain('F6'))) {
      if (guarded) return
      done()
      o.onTransferMove()
      return
    }
    if (match('newFolder', () => plain('F7'))) {
      if (guarded) return
      done()
      o.onNewFolder(side)
      return
    }
    if (match('navBack', (ev) => ev.altKey && !ctrl && !ev.shiftKey && ev.key === 'ArrowLeft')) {
      if (guarded) return
      done()
      o.onNavigateBack(side)
      return
    }
    if (match('navForward', (ev) => ev.altKey && !ctrl && !ev.shiftKey && ev.key === 'ArrowRight')) {
      if (guarded) return
      done()
      o.onNavigateForward(side)
      return
    }
    if (match('navUp', (ev) => plain('Backspace') || (ev.altKey && !ctrl && !ev.shiftKey && ev.key === 'ArrowUp'))) {
      if (guarded) return
      done()
      if (o.view(side).canGoUp()) {
        if (side === 'local') o.onNavigateLocalUp()
        else o.onNavigateRemoteUp()
      }
      return
    }
    if (plain('F2')) {
      if (guarded) return
      done()
      o.onRenameSelected()
      return
    }
    if (match('deleteFiles', () => plain('Delete') || plain('F8')) || plain('Delete')) {
      if (guarded) return
      done()
      const sel = selectedRows(side)
      if (sel.length > 0) {
        if (side === 'local') o.onDeleteLocal(sel)
        else o.onDeleteRemote(sel)
      }
      return
    }
    if (ctrl && e.shiftKey && !e.altKey && key === 'c') {
      done()
      o.onToggleComparison()
      return
    }
    if (ctrl && !e.shiftKey && !e.altKey && key === 'c') {
      if (guarded) return
      const sel = selectedRows(side)
      if (sel.length > 0) {
        done()
        o.onCopy(side, sel)
      }
      return
    }
    if (ctrl && !e.altKey && key === 'x') {
      if (guarded) return
      const sel = selectedRows(side)
      if (sel.length > 0) {
        done()
        o.onCut(side, sel)
      }
      return
    }
    if (ctrl && !e.altKey && key === 'v') {
      if (guarded) return
      if (o.clipboardHasEntries()) {
        done()
        o.onPaste(side)
      }
      return
    }
    if (ctrl && !e.altKey && key === 'd') {
      if (guarded) return
      done()
      const sel = selectedRows(side)
      if (sel.length === 1) o.onDuplicate(side, sel[0]!)
      return
    }
    if (ctrl && !e.shiftKey && !e.altKey && key === 'f') {
      done()
      o.onToggleFilter(side)
      return
    }
    if (ctrl && !e.altKey && key === 'a') {
      if (typing) return
      done()
      o.onSelectAll(side)
      return
    }
    if (e.code === 'Space' && !ctrl && !e.altKey) {
      if (typing) return
      e.preventDefault()
      e.stopPropagation()
      o.onOpenQuickLook()
      return
    }
    if (e.key === 'Escape') {
      const left = o.view('local')
      const right = o.view('remote')
      if (o.showDeleteConfirmModal()) return o.onCloseDeleteConfirm()
      if (modal) return o.onCloseOtherModals()
      if (left.filterShown() && left.filterText()) return left.setFilterText('')
      if (right.filterShown() && right.filterText()) return right.setFilterText('')
      if (left.filterShown()) return left.setFilterShown(false)
      if (right.filterShown()) return right.setFilterShown(false)
      if (o.isComparing() && o.hideIdenticalFiles()) return o.setHideIdenticalFiles(false)
      if (o.isComparing()) return o.onToggleComparison()
      o.onCloseContextMenu()
      o.onCloseOtherModals()
      if (o.hasConflictDialog()) o.onResolveConflictSkip()
      const v = o.view(side)
      if (v.selectedPaths().size > 0 || v.parentSelected()) {
        v.setSelection(new Set())
        v.setParentSelected(false)
        v.setLastClicked(null)
      }
      return
    }
    handleKeyNavigation(e)
  }

  /** Tab's pane switch: select the first row of the newly active pane when it has none. */
  function selectFirstAfterToggle(side: Side) {
    void nextTick(() => {
      const v = o.view(side)
      if (v.selectedPaths().size > 0 || v.parentSelected()) return
      if (v.canGoUp()) applySelection(side === 'local', -1, null, false)
      else if (v.rows().length > 0) applySelection(side === 'local', 0, null, false)
    })
  }

  onMounted(() => window.addEventListener('keydown', handleGlobalKeyDown))
  onBeforeUnmount(() => {
    window.removeEventListener('keydown', handleGlobalKeyDown)
    clearTypeAhead()
  })

  return { handleGlobalKeyDown, handleKeyNavigation, applySelection, focusFirstItem, selectFirstAfterToggle }
}

/** The browser's keyboard: the key handling above wired to its panes, commands and dialogs. */
export function useBrowserKeys(deps: {
  panes: BrowserPanes
  commands: BrowserCommands
  dialogs: BrowserDialogs
  active(): boolean
  sessionId(): string | null
}) {
  const { panes, commands, dialogs } = deps
  const { sftp } = panes
  const settings = useSettingsStore()

  function keyboardView(side: Side): KeyboardView {
    const id = panes.viewOfSide(side)
    const v = panes.views[id]
    const anchor = panes.anchorRef(id)
    return {
      rows: () => panes.rowsOf(id),
      selectedPaths: () => v.selected,
      setSelection: (p) => (v.selected = p),
      lastClicked: () => v.lastClicked,
      setLastClicked: (i) => (v.lastClicked = i),
      anchor: () => anchor.value,
      setAnchor: (i) => (anchor.value = i),
      parentSelected: () => v.parentSelected,
      setParentSelected: (b) => (v.parentSelected = b),
      canGoUp: () => !!panes.parentOf(id),
      filterShown: () => v.showFilter,
      filterText: () => v.query,
      setFilterText: (t) => (v.query = t),
      setFilterShown: (b) => (v.showFilter = b),
      filterInput: () => panes.filterInputOf(id),
    }
  }

  function togglePane() {
    const next: Side = deps.sessionId() ? (panes.activePane.value === 'local' ? 'remote' : 'local') : 'local'
    const focusInList = !!(document.activeElement as Element | null)?.closest?.('[data-pane-list]')
    panes.activePane.value = next
    keyboard.selectFirstAfterToggle(next)
    if (focusInList) panes.paneRefOf(panes.viewOfSide(next))?.focusList()
  }

  const open = dialogs.openFileDialog
  const keyboard = useBrowserKeyboard({
    active: deps.active,
    sessionId: deps.sessionId,
    activePane: () => panes.activePane.value,
    view: keyboardView,
    keymaps: () => settings.keymaps,
    showQuickLook: () => dialogs.quickLook.show,
    closeQuickLook: () => (dialogs.quickLook.show = false),
    showEditorModal: () => dialogs.isOpen('editor'),
    showDeleteConfirmModal: () => dialogs.isOpen('delete'),
    isComparing: () => panes.isComparing.value,
    hideIdenticalFiles: () => panes.hideIdenticalFiles.value,
    setHideIdenticalFiles: (v) => (panes.hideIdenticalFiles.value = v),
    isAnyModalOpen,
    clipboardHasEntries: () => !!sftp.clipboard?.entries?.length,
    hasConflictDialog: () => !!dialogs.conflict.value,
    onEditPath: () => panes.paneRefOf(panes.viewOfSide(panes.activePane.value))?.startEditPath(),
    onTogglePane: togglePane,
    onRefresh: (side, both) => void commands.refresh(both ? 'both' : side),
    onTransferCopy: () => void commands.transferToOther(panes.activePane.value),
    onTransferMove: () => void commands.transferToOther(panes.activePane.value),
    onNewFolder: (side) => open('new-folder', side),
    onNavigateBack: (side) => void panes.navigateHistory(panes.viewOfSide(side), -1),
    onNavigateForward: (side) => void panes.navigateHistory(panes.viewOfSide(side), 1),
    onNavigateLocalUp: () => panes.navigateUp(panes.leftViewId.value),
    onNavigateRemoteUp: () => panes.navigateUp('right'),
    onRenameSelected: () => open('rename', panes.activePane.value),
    onDeleteLocal: (entries) => open('delete', 'local', entries),
    onDeleteRemote: (entries) => open('delete', 'remote', entries),
    onToggleComparison: () => commands.toggleComparison(),
    onToggleFilter: (side) => panes.toggleFilter(side),
    onSelectAll: (side) => panes.selectAll(side),
    onOpenQuickLook: () => dialogs.openQuickLook(),
    onCloseDeleteConfirm: () => dialogs.closeFileDialog(),
    onCloseContextMenu: panes.closeMenus,
    onCloseOtherModals: () => {
      panes.closeMenus()
      settings.closeSettings()
    },
    onResolveConflictSkip: () => dialogs.resolveConflict('skip'),
    onLocalRowDoubleClick: (e) => void commands.openEntry(panes.leftViewId.value, e as Entry),
    onRemoteRowDoubleClick: (e) => void commands.openEntry('right', e as Entry),
    onScrollToRow: panes.scrollToRow,
    onCopy: (side, entries) => sftp.copyToClipboard(entries, side),
    onCut: (side, entries) => sftp.cutToClipboard(entries, side),
    onPaste: (side) => void sftp.pasteFromClipboard(side),
    onDuplicate: (side, entry) => void sftp.duplicateItem(entry, side),
  })

  /** The pane events the keyboard answers. */
  const paneEvents = (side: Side) => ({ 'focus-first-item': () => keyboard.focusFirstItem(side) })

  return { ...keyboard, paneEvents }
}
