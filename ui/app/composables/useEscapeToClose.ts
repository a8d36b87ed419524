// Escape closes the dialog that uses this while it is shown. One capture-phase key
// listener on the window serves a stack of shown dialogs and answers for the newest
// only, so one Escape never closes two dialogs. A dialog drawn above all others (the host-key
// prompt) passes a higher layer and answers first while it shows.
import { getCurrentInstance, onBeforeUnmount, watch, type WatchSource } from 'vue'

interface Closer {
  close: () => void
  layer: number
}
const stack: Closer[] = []
let installed = false

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return
  e.preventDefault()
  e.stopImmediatePropagation()
  let top = stack[stack.length - 1]!
  for (const c of stack) if (c.layer > top.layer) top = c
  top.close()
}

function push(c: Closer) {
  stack.push(c)
  if (!installed && typeof window !== 'undefined') {
    window.addEventListener('keydown', onKey, true)
    installed = true
  }
}

function remove(c: Closer) {
  const i = stack.lastIndexOf(c)
  if (i >= 0) stack.splice(i, 1)
  if (stack.length === 0 && installed) {
    window.removeEventListener('keydown', onKey, true)
    installed = false
  }
}

export function useEscapeToClose(shown: WatchSource<boolean> | boolean, close: () => void, layer = 0): void {
  const closer: Closer = { close, layer }
  let active = false
  const set = (on: boolean) => {
    if (on === active) return
    active = on
    if (on) push(closer)
    else remove(closer)
  }
  if (typeof shown === 'boolean') set(shown)
  else watch(shown, (v) => set(!!v), { immediate: true, flush: 'sync' })
  if (getCurrentInstance()) onBeforeUnmount(() => set(false))
}
