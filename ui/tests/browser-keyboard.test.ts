import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, reactive } from 'vue'
import { useBrowserKeyboard, type BrowserKeyboardOptions, type KeyboardView, type Side } from '~/composables/useBrowserKeyboard'
import { DEFAULT_KEYMAPS } from '~/lib/keymaps'

const row = (name: string, isDir = false) => ({ name, path: `/d/${name}`, is_dir: isDir })

function fakeView(names: string[], canUp = false) {
  const s = reactive({
    rows: names.map((n) => row(n)), selected: new Set<string>(), last: null as number | null, anchor: null as number | null,
    parent: false, filterShown: false, filterText: '',
  })
  const v: KeyboardView = {
    rows: () => s.rows, selectedPaths: () => s.selected, setSelection: (p) => (s.selected = p), lastClicked: () => s.last,
    setLastClicked: (i) => (s.last = i), anchor: () => s.anchor, setAnchor: (i) => (s.anchor = i), parentSelected: () => s.parent,
    setParentSelected: (b) => (s.parent = b), canGoUp: () => canUp, filterShown: () => s.filterShown, filterText: () => s.filterText,
    setFilterText: (t) => (s.filterText = t), setFilterShown: (b) => (s.filterShown = b), filterInput: () => null,
  }
  const sel = () => s.rows.map((r, i) => (s.selected.has(r.path) ? i : -1)).filter((i) => i >= 0)
  return { s, v, sel }
}

function setup(over: Partial<BrowserKeyboardOptions> = {}, leftNames = ['a', 'b', 'c', 'd', 'e', 'f'], rightNames = ['.env', 'readme', 'rea2', 'sa', 'sb', 'sc', 'x']) {
  const left = fakeView(leftNames, true)
  const right = fakeView(rightNames)
  const log: string[] = []
  const state = reactive({ pane: 'local' as Side, comparing: false, hideIdentical: false, modal: false })
  const cb = (name: string) => (...args: unknown[]) => void log.push([name, ...args.map((a) => (typeof a === 'object' ? JSON.stringify(a) : String(a)))].join(' '))
  const opts: BrowserKeyboardOptions = {
    active: () => true, sessionId: () => 's1', activePane: () => state.pane, view: (side) => (side === 'local' ? left.v : right.v),
    keymaps: () => ({ ...DEFAULT_KEYMAPS }), showQuickLook: () => false, closeQuickLook: cb('closeQuickLook'), showEditorModal: () => false,
    showDeleteConfirmModal: () => false, isComparing: () => state.comparing, hideIdenticalFiles: () => state.hideIdentical,
    setHideIdenticalFiles: (v) => (state.hideIdentical = v), isAnyModalOpen: () => state.modal, clipboardHasEntries: () => false,
    hasConflictDialog: () => false, onEditPath: cb('editPath'), onTogglePane: cb('togglePane'), onRefresh: cb('refresh'),
    onTransferCopy: cb('copy'), onTransferMove: cb('move'), onNewFolder: cb('newFolder'), onNavigateBack: cb('back'),
    onNavigateForward: cb('forward'), onNavigateLocalUp: cb('localUp'), onNavigateRemoteUp: cb('remoteUp'), onRenameSelected: cb('rename'),
    onDeleteLocal: (e) => log.push(`deleteLocal ${e.map((x) => x.name).join(',')}`), onDeleteRemote: (e) => log.push(`deleteRemote ${e.map((x) => x.name).join(',')}`),
    onToggleComparison: () => (state.comparing = !state.comparing), onToggleFilter: cb('filter'), onSelectAll: cb('selectAll'),
    onOpenQuickLook: cb('quickLook'), onCloseDeleteConfirm: cb('closeDelete'), onCloseContextMenu: cb('closeMenus'),
    onCloseOtherModals: cb('closeModals'), onResolveConflictSkip: cb('skip'), onLocalRowDoubleClick: (e) => log.push(`openLocal ${e.name}`),
    onRemoteRowDoubleClick: (e) => log.push(`openRemote ${e.name}`), onScrollToRow: () => {}, onCopy: cb('clipCopy'), onCut: cb('clipCut'),
    onPaste: cb('paste'), onDuplicate: cb('dup'), ...over,
  }
  let kb!: ReturnType<typeof useBrowserKeyboard>
  const w = mount(defineComponent({ setup: () => ((kb = useBrowserKeyboard(opts)), () => h('div')) }), { attachTo: document.body })
  const press = (key: string, o: KeyboardEventInit & { target?: Element } = {}) => {
    const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, code: key === ' ' ? 'Space' : '', ...o })
    ;(o.target ?? document.body).dispatchEvent(e)
    return e
  }
  return { left, right, log, state, press, kb: () => kb, unmount: () => w.unmount() }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  document.body.replaceChildren()
})

describe('browser keyboard', () => {
  it('arrows: the parent row first, Shift extends from the anchor, Enter opens or goes up, Home and End', () => {
    const t = setup()
    t.press('ArrowDown')
    expect([t.left.s.parent, t.left.s.last]).toEqual([true, -1])
    t.press('Enter')
    expect(t.log).toEqual(['localUp'])
    t.press('ArrowDown')
    t.press('ArrowDown')
    t.press('ArrowDown')
    expect(t.left.sel()).toEqual([2])
    t.press('ArrowDown', { shiftKey: true })
    t.press('ArrowDown', { shiftKey: true })
    expect(t.left.sel()).toEqual([2, 3, 4])
    t.press('ArrowDown')
    expect(t.left.sel()).toEqual([5])
    t.press('Enter')
    expect(t.log.at(-1)).toBe('openLocal f')
    t.press('Home')
    expect(t.left.s.parent).toBe(true)
    t.press('End')
    expect(t.left.sel()).toEqual([5])
  })

  it('type-ahead: a quick word, a new search after 700 ms, one letter steps and wraps, the dot pass', () => {
    const t = setup()
    t.state.pane = 'remote'
    for (const k of 'rea') t.press(k)
    expect(t.right.sel()).toEqual([1])
    vi.advanceTimersByTime(701)
    t.press('r')
    expect(t.right.sel()).toEqual([2])
    vi.advanceTimersByTime(701)
    const steps = ['s', 's', 's', 's'].map((k) => (t.press(k), t.right.sel()[0]))
    expect(steps).toEqual([3, 4, 5, 3])
    vi.advanceTimersByTime(701)
    for (const k of 'env') t.press(k)
    expect(t.right.sel()).toEqual([0])
  })

  it('F5 variants, rebinding, Delete in a text field, Ctrl+F there, Ctrl+Shift+F left alone', () => {
    const t = setup({ keymaps: () => ({ ...DEFAULT_KEYMAPS, refresh: 'F9' }) })
    t.left.s.selected = new Set(['/d/a'])
    t.press('F5')
    t.press('F5', { ctrlKey: true })
    t.press('r', { ctrlKey: true })
    t.press('F9')
    const input = document.body.appendChild(document.createElement('input'))
    const del = t.press('Delete', { target: input })
    t.press('f', { ctrlKey: true, target: input })
    t.press('F', { ctrlKey: true, shiftKey: true })
    t.press('Delete')
    expect(del.defaultPrevented).toBe(false)
    expect(t.log).toEqual(['refresh local false', 'refresh local true', 'refresh local true', 'refresh local false', 'filter local', 'deleteLocal a'])
  })

  it('Escape: the filter text, then the filter row, then identical files, then the comparison, then the selection', () => {
    const t = setup()
    Object.assign(t.left.s, { filterShown: true, filterText: 'x' })
    Object.assign(t.state, { comparing: true, hideIdentical: true })
    t.right.s.selected = new Set(['/d/x'])
    t.state.pane = 'remote'
    const steps = Array.from({ length: 5 }, () => {
      t.press('Escape')
      return [t.left.s.filterText, t.left.s.filterShown, t.state.hideIdentical, t.state.comparing, t.right.s.selected.size]
    })
    expect(steps).toEqual([
      ['', true, true, true, 1], ['', false, true, true, 1], ['', false, false, true, 1], ['', false, false, false, 1], ['', false, false, false, 0],
    ])
    t.state.modal = true
    t.press('Escape')
    expect(t.log.at(-1)).toBe('closeModals')
  })

  it('guarded keys are ignored while typing or with a dialog open; nothing runs while inactive', () => {
    const t = setup()
    const input = document.body.appendChild(document.createElement('input'))
    t.press('F7', { target: input })
    t.press('Tab', { target: input })
    t.state.modal = true
    t.press('F7')
    t.press('l', { ctrlKey: true })
    t.press('ArrowDown')
    expect(t.log).toEqual([])
    t.state.modal = false
    t.press('F7')
    t.press('l', { ctrlKey: true })
    t.press('ArrowLeft', { altKey: true })
    t.press('Tab')
    expect(t.log).toEqual(['newFolder local', 'editPath', 'back local', 'togglePane'])
    const off = setup({ active: () => false })
    off.press('F5')
    off.press('ArrowDown')
    expect([off.log, off.left.s.parent]).toEqual([[], false])
  })

  it('the filter input hands the focus to the first row; toggling selects the first row of a pane with none', async () => {
    const t = setup()
    t.kb().focusFirstItem('remote')
    expect(t.right.sel()).toEqual([0])
    t.kb().selectFirstAfterToggle('local')
    await nextTick()
    expect(t.left.s.parent).toBe(true)
  })
})
