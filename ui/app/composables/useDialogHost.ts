// One stack of open dialogs for the whole page. The top dialog owns the keyboard: Escape
// closes it, Tab and Shift+Tab cycle inside it, and no key reaches the page's other
// handlers. A dialog takes the focus when it opens and gives it back when it closes.
import { getCurrentInstance, nextTick, onBeforeUnmount, shallowReactive, watch, type Ref } from 'vue'

export interface DialogOptions {
  show: Ref<boolean> | (() => boolean)
  root: Ref<HTMLElement | null>
  onClose: () => void
  initialFocus?: Ref<HTMLElement | null>
}

export interface OpenDialog {
  readonly root: Ref<HTMLElement | null>
  close(): void
}

interface Entry extends OpenDialog {
  returnFocus: HTMLElement | null
  initialFocus?: Ref<HTMLElement | null>
  bound: HTMLElement | null
  /** The focus was moved in once the panel existed. */
  entered: boolean
}

const stack = shallowReactive<Entry[]>([])

const FOCUSABLE = [
  'a[href]', 'button:not([disabled])', 'input:not([disabled]):not([type="hidden"])', 'select:not([disabled])',
  'textarea:not([disabled])', '[tabindex]:not([tabindex="-1"])', '[contenteditable="true"]',
].join(',')

/** The elements inside `root` that Tab visits, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hasAttribute('inert') && !el.closest('[hidden],[inert]') && el.getAttribute('aria-hidden') !== 'true',
  )
}

export function isAnyModalOpen(): boolean {
  return stack.length > 0
}

export function topDialog(): OpenDialog | null {
  return stack.length ? stack[stack.length - 1]! : null
}

function inside(root: HTMLElement | null, node: EventTarget | null): boolean {
  return !!root && node instanceof Node && root.contains(node)
}

function focusInto(e: Entry) {
  const root = e.root.value
  if (!root) return
  if (inside(root, document.activeElement)) return
  const target = e.initialFocus?.value ?? focusableIn(root)[0] ?? root
  if (target === root && !root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1')
  target.focus()
}

function cycleTab(e: Entry, ev: KeyboardEvent) {
  const root = e.root.value
  ev.preventDefault()
  if (!root) return
  const items = focusableIn(root)
  if (items.length === 0) {
    focusInto(e)
    return
  }
  const at = items.indexOf(document.activeElement as HTMLElement)
  const next = at < 0 ? (ev.shiftKey ? items.length - 1 : 0) : (at + (ev.shiftKey ? -1 : 1) + items.length) % items.length
  items[next]!.focus()
}

// A recorder of shortcuts sees every key first, Tab and Escape included; it decides what each does.
let capture: ((ev: KeyboardEvent) => void) | null = null

/** Hands every key press to `handler` before any dialog or page listener; the returned function ends it. */
export function captureKeys(handler: (ev: KeyboardEvent) => void): () => void {
  capture = handler
  return () => {
    if (capture === handler) capture = null
  }
}

// Capture phase on the window, installed when this module loads, so it runs before the
// page's own key listeners.
function onKeyDown(ev: KeyboardEvent) {
  if (capture) {
    capture(ev)
    return
  }
  const top = stack[stack.length - 1]
  if (!top) return
  if (ev.key === 'Escape') {
    ev.preventDefault()
    ev.stopImmediatePropagation()
    top.close()
    return
  }
  if (ev.key === 'Tab') {
    // A text editor inside the dialog (marked data-dialog-own-tab) takes Tab for indenting.
    if (ev.target instanceof Element && inside(top.root.value, ev.target) && ev.target.closest('[data-dialog-own-tab]')) return
    ev.stopImmediatePropagation()
    cycleTab(top, ev)
    return
  }
  if (!inside(top.root.value, ev.target)) {
    // The focus is outside the dialog (on the page behind it): the key goes nowhere.
    ev.preventDefault()
    ev.stopImmediatePropagation()
  }
}

// Keys typed inside a dialog reach its controls, then stop at its root.
function stopAtRoot(ev: Event) {
  ev.stopPropagation()
}

function bind(e: Entry) {
  const root = e.root.value
  if (root === e.bound) return
  e.bound?.removeEventListener('keydown', stopAtRoot)
  root?.addEventListener('keydown', stopAtRoot)
  e.bound = root
}

if (typeof window !== 'undefined') window.addEventListener('keydown', onKeyDown, true)

export function useDialog(opts: DialogOptions): OpenDialog {
  const shown = typeof opts.show === 'function' ? opts.show : () => (opts.show as Ref<boolean>).value
  let entry: Entry | null = null

  function open() {
    if (entry) return
    const active = typeof document !== 'undefined' ? (document.activeElement as HTMLElement | null) : null
    entry = {
      root: opts.root,
      close: () => opts.onClose(),
      returnFocus: active && active !== document.body ? active : null,
      initialFocus: opts.initialFocus,
      bound: null,
      entered: false,
    }
    stack.push(entry)
    const e = entry
    void nextTick(() => {
      if (entry === e) enter(e)
    })
  }

  // The panel may not exist yet on the next tick (a dialog whose code loads on its first opening):
  // the focus then moves in once its root appears.
  function enter(e: Entry) {
    bind(e)
    if (e.entered || !e.root.value) return
    e.entered = true
    focusInto(e)
  }

  function leave() {
    const e = entry
    if (!e) return
    entry = null
    const i = stack.lastIndexOf(e)
    if (i >= 0) stack.splice(i, 1)
    e.bound?.removeEventListener('keydown', stopAtRoot)
    const hadFocus = !document.activeElement || document.activeElement === document.body || inside(e.root.value, document.activeElement)
    if (hadFocus && e.returnFocus?.isConnected) e.returnFocus.focus()
  }

  watch(shown, (v) => (v ? open() : leave()), { immediate: true, flush: 'sync' })
  // The root may be replaced while the dialog shows (a v-if inside the component).
  watch(opts.root, () => { if (entry) enter(entry) }, { flush: 'post' })
  if (getCurrentInstance()) onBeforeUnmount(leave)

  return {
    root: opts.root,
    close: () => opts.onClose(),
  }
}
