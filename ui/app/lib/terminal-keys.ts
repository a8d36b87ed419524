// Key rules of a focused terminal: copy, paste and zoom keys, keys always meant for the
// shell, and key-map actions raised to the frame instead of reaching the shell.
import { findKeymapAction, isFileManagerAction, type Keymaps } from '~/lib/keymaps'

export interface TerminalKeyDeps {
  keymaps: () => Keymaps
  zoomIn: () => void
  zoomOut: () => void
  resetZoom: () => void
  copySelection: () => void
  paste: () => void
  raiseAction: (action: string) => void
}

type KeyEventLike = Pick<KeyboardEvent, 'type' | 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'keyCode' | 'preventDefault' | 'stopPropagation'>

const isLetter = (e: KeyEventLike, letter: string) => e.key.toLowerCase() === letter || e.code === `Key${letter.toUpperCase()}`

function isClipboardKey(e: KeyEventLike, letter: string): boolean {
  if (!isLetter(e, letter)) return false
  return (e.ctrlKey && e.shiftKey && !e.altKey) || (e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey)
}

export type ZoomKind = 'in' | 'out' | 'reset' | null

/** Ctrl/Cmd zoom keys shared by the terminal and the frame. */
export function zoomKind(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): ZoomKind {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null
  if (e.key === '+' || e.key === '=' || e.code === 'Equal' || e.code === 'NumpadAdd') return 'in'
  if (e.key === '-' || e.key === '_' || e.code === 'Minus' || e.code === 'NumpadSubtract') return 'out'
  if (!e.shiftKey && (e.key === '0' || e.code === 'Digit0' || e.code === 'Numpad0')) return 'reset'
  return null
}

/** Returns the emulator's custom key handler: true lets the emulator process the key. */
export function createTerminalKeyHandler(deps: TerminalKeyDeps): (e: KeyEventLike) => boolean {
  return (e) => {
    const down = e.type === 'keydown'
    if (isClipboardKey(e, 'c')) {
      e.preventDefault()
      e.stopPropagation()
      if (down) deps.copySelection()
      return false
    }
    if (isClipboardKey(e, 'v')) {
      e.preventDefault()
      e.stopPropagation()
      if (down) deps.paste()
      return false
    }
    const zoom = zoomKind(e)
    if (zoom) {
      if (down) {
        if (zoom === 'in') deps.zoomIn()
        else if (zoom === 'out') deps.zoomOut()
        else deps.resetZoom()
      }
      return false
    }
    if (down && (e.key === 'Backspace' || e.key === 'Enter' || (e.key === 'Tab' && !e.ctrlKey))) return true
    if (down) {
      const action = findKeymapAction(e, deps.keymaps())
      if (action && !isFileManagerAction(action)) {
        e.preventDefault()
        e.stopPropagation()
        deps.raiseAction(action)
        return false
      }
    }
    return true
  }
}
