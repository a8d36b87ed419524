// Rebindable keyboard actions: shortcut text, matching, recording, presets, loading.
import { isRef, type Ref } from 'vue'

export type KeymapCategory = 'view' | 'connections' | 'fileManager'

export interface KeymapAction {
  id: string
  title: string
  description: string
  category: KeymapCategory
  defaultShortcut: string
}

export type Keymaps = Record<string, string>

export const KEYMAP_ACTIONS: readonly KeymapAction[] = [
  { id: 'openKeymap', category: 'view', defaultShortcut: 'Ctrl+Shift+P', title: 'Open Settings / Keymaps', description: 'Open Settings dialog from anywhere (Ctrl+Shift+P or Ctrl+,)' },
  { id: 'toggleView', category: 'view', defaultShortcut: 'Ctrl+`', title: 'Toggle Terminal / Files', description: 'Quickly toggle between active SSH terminal and SFTP/FTP file manager' },
  { id: 'switchToTerminal', category: 'view', defaultShortcut: 'Alt+1', title: 'Switch to Terminal', description: 'Directly focus and open the interactive SSH shell' },
  { id: 'switchToFiles', category: 'view', defaultShortcut: 'Alt+2', title: 'Switch to Files', description: 'Directly open the SFTP / FTP file browser' },
  { id: 'nextSession', category: 'connections', defaultShortcut: 'Ctrl+Tab', title: 'Next Connection Tab', description: 'Switch to the next active connection tab (e.g. Ctrl+Tab)' },
  { id: 'prevSession', category: 'connections', defaultShortcut: 'Ctrl+Shift+Tab', title: 'Previous Connection Tab', description: 'Switch to the previous active connection tab (e.g. Ctrl+Shift+Tab)' },
  { id: 'togglePane', category: 'fileManager', defaultShortcut: 'Tab', title: 'Switch Active Pane (Tab)', description: 'Toggle active focus between Local and Remote file browser panes' },
  { id: 'editPath', category: 'fileManager', defaultShortcut: 'Ctrl+L', title: 'Focus Address Bar / Breadcrumbs', description: 'Jump to breadcrumb path bar and select full path for direct typing (Ctrl+L)' },
  { id: 'refresh', category: 'fileManager', defaultShortcut: 'F5', title: 'Refresh Directory Listing (F5)', description: 'Reload file list from disk or remote server (F5, Ctrl+R, or Ctrl+F5 for both)' },
  { id: 'transferCopy', category: 'fileManager', defaultShortcut: 'Alt+F5', title: 'Copy / Transfer to Other Pane (Alt+F5)', description: 'Upload local files or download remote files to opposite pane' },
  { id: 'transferMove', category: 'fileManager', defaultShortcut: 'F6', title: 'Move to Other Pane (F6)', description: 'Transfer selected files to opposite pane and delete from source' },
  { id: 'newFolder', category: 'fileManager', defaultShortcut: 'F7', title: 'New Folder (F7)', description: 'Create a new directory in the active pane' },
  { id: 'deleteFiles', category: 'fileManager', defaultShortcut: 'F8', title: 'Delete Selected (F8 / Delete)', description: 'Delete selected files or folders in the active pane' },
  { id: 'navBack', category: 'fileManager', defaultShortcut: 'Alt+Left', title: 'Navigate Back (Alt+Left)', description: 'Go to previously visited folder in active pane' },
  { id: 'navForward', category: 'fileManager', defaultShortcut: 'Alt+Right', title: 'Navigate Forward (Alt+Right)', description: 'Go to next visited folder in active pane history' },
  { id: 'navUp', category: 'fileManager', defaultShortcut: 'Backspace', title: 'Go to Parent Directory (Backspace)', description: 'Navigate up to the containing parent folder (..)' },
]

export const DEFAULT_KEYMAPS: Readonly<Keymaps> = Object.freeze(
  Object.fromEntries(KEYMAP_ACTIONS.map((a) => [a.id, a.defaultShortcut])),
)

export const FILE_MANAGER_ACTIONS: readonly string[] = KEYMAP_ACTIONS.filter((a) => a.category === 'fileManager').map((a) => a.id)

export function isFileManagerAction(id: string | null | undefined): boolean {
  return !!id && FILE_MANAGER_ACTIONS.includes(id)
}

export interface KeymapPreset {
  id: string
  name: string
  description: string
  keymaps: Keymaps
}

export const KEYMAP_PRESETS: readonly KeymapPreset[] = [
  { id: 'default', name: 'Modern (Default)', description: 'F5 refresh, Ctrl+Tab for tabs, Tab for pane toggle, F6-F8 dual-pane shortcuts', keymaps: { ...DEFAULT_KEYMAPS } },
  { id: 'alt', name: 'Alt-Based', description: 'Alt+T view toggle, Tab for pane toggle, F5 refresh, F6-F8 dual-pane shortcuts', keymaps: { ...DEFAULT_KEYMAPS, toggleView: 'Alt+T' } },
  { id: 'function', name: 'Function Keys', description: 'F4 view toggle, F1 terminal, F3 files, F5 refresh, Tab for pane toggle', keymaps: { ...DEFAULT_KEYMAPS, toggleView: 'F4', switchToTerminal: 'F1', switchToFiles: 'F3' } },
]

const MATCH_ORDER = [
  'openKeymap', 'prevSession', 'nextSession', 'toggleView', 'switchToTerminal', 'switchToFiles',
  'editPath', 'refresh', 'navBack', 'navForward', 'navUp', 'transferCopy', 'transferMove',
  'newFolder', 'deleteFiles', 'togglePane',
]

/** The parts of a key event that matching and recording read. */
export interface KeyLike {
  key: string
  code?: string
  keyCode?: number
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  metaKey: boolean
}

const KEY_ALIASES: Record<string, string> = {
  '`': '`', backquote: '`', '~': '`', dead: '`',
  esc: 'escape', escape: 'escape',
  pagedown: 'pagedown', pgdn: 'pagedown',
  pageup: 'pageup', pgup: 'pageup',
  left: 'arrowleft', arrowleft: 'arrowleft',
  right: 'arrowright', arrowright: 'arrowright',
  up: 'arrowup', arrowup: 'arrowup',
  down: 'arrowdown', arrowdown: 'arrowdown',
  comma: ',', ',': ',',
}

export function normalizeKeyName(token: string | null | undefined): string {
  const t = String(token ?? '').trim().toLowerCase()
  return KEY_ALIASES[t] ?? t
}

export function splitShortcut(text: string | null | undefined): string[] {
  if (!text) return []
  return text.split('+').map((p) => p.trim())
}

export function matchesShortcut(event: KeyLike, shortcut: string | null | undefined): boolean {
  if (!shortcut || !shortcut.trim()) return false
  const parts = shortcut.split('+').map((p) => p.trim())
  let ctrl = false
  let alt = false
  let shift = false
  let meta = false
  const rest: string[] = []
  for (const part of parts) {
    const p = part.toLowerCase()
    if (p === 'ctrl' || p === 'control') ctrl = true
    else if (p === 'alt') alt = true
    else if (p === 'shift') shift = true
    else if (p === 'meta' || p === 'cmd' || p === 'command') meta = true
    else rest.push(part)
  }
  if (event.ctrlKey !== ctrl || event.altKey !== alt || event.shiftKey !== shift || event.metaKey !== meta) return false
  if (rest.length !== 1) return false
  // A shortcut whose key is "+" itself splits into empty parts and cannot be named.
  const target = normalizeKeyName(rest[0])
  if (!target) return false
  const key = normalizeKeyName(event.key)
  const code = normalizeKeyName(event.code ?? '')
  const legacy = event.keyCode
  if (key === target || code === target) return true
  if (code.startsWith('digit') && code.slice(5) === target) return true
  if (code.startsWith('key') && code.slice(3) === target) return true
  if (target === '`' && (legacy === 192 || event.key === 'Dead')) return true
  if (target === ',' && legacy === 188) return true
  if (target === 'tab' && legacy === 9) return true
  if (target === '1' && legacy === 49) return true
  if (target === '2' && legacy === 50) return true
  return false
}

export function findKeymapAction(event: KeyLike, keymaps?: Keymaps | Ref<Keymaps> | null): string | null {
  const map = (isRef(keymaps) ? keymaps.value : keymaps) ?? DEFAULT_KEYMAPS
  for (const id of MATCH_ORDER) {
    const sc = map[id]
    if (sc && sc.trim() && matchesShortcut(event, sc)) return id
  }
  return null
}

export interface CaptureResult {
  shortcut: string | null
  isModifierOnly: boolean
  display: string
}

const FUNCTION_KEY = /^f([1-9]|1[0-2])$/i

export function captureShortcut(event: KeyLike): CaptureResult {
  const mods: string[] = []
  if (event.ctrlKey) mods.push('Ctrl')
  if (event.altKey) mods.push('Alt')
  if (event.shiftKey) mods.push('Shift')
  if (event.metaKey) mods.push('Cmd')
  const key = event.key
  const code = event.code ?? ''
  if (key === 'Control' || key === 'Shift' || key === 'Alt' || key === 'Meta') {
    return { shortcut: null, isModifierOnly: true, display: mods.length ? `${mods.join('+')}+...` : '' }
  }
  let name: string
  if (code === 'Backquote' || key === '`' || key === '~' || event.keyCode === 192) name = '`'
  else if (code.startsWith('Digit')) name = code.slice(5)
  else if (code.startsWith('Key')) name = code.slice(3).toUpperCase()
  else if (key === ' ' || code === 'Space' || key === 'Spacebar') name = 'Space'
  else if (key === 'ArrowLeft') name = 'Left'
  else if (key === 'ArrowRight') name = 'Right'
  else if (key === 'ArrowUp') name = 'Up'
  else if (key === 'ArrowDown') name = 'Down'
  else if (key === 'Backspace') name = 'Backspace'
  else if (key === 'Tab') name = 'Tab'
  else if (code === 'Comma' || key === ',') name = ','
  else if (key.length === 1 || FUNCTION_KEY.test(key)) name = key.toUpperCase()
  else name = key
  const shortcut = [...mods, name].join('+')
  return { shortcut, isModifierOnly: false, display: shortcut }
}

/** Whether a key event's target is a text field that keeps its keys. */
export function isTextEntryTarget(el: unknown): boolean {
  if (!el || typeof Element === 'undefined' || !(el instanceof Element)) return false
  if (el.classList.contains('xterm-helper-textarea')) return false
  if (el.closest('.xterm, .terminal-contain')) return false
  const tag = el.tagName
  if (tag === 'TEXTAREA') return true
  if (tag === 'INPUT') {
    const type = ((el as HTMLInputElement).type || 'text').toLowerCase()
    return !['checkbox', 'radio', 'button', 'submit', 'range', 'reset'].includes(type)
  }
  if ((el as HTMLElement).isContentEditable || el.closest('[contenteditable=""], [contenteditable="true"]')) return true
  if (el.closest('.cm-editor')) return true
  return false
}

type KeymapListener = (action: string) => void
const listeners = new Set<KeymapListener>()

export function addKeymapListener(cb: KeymapListener): () => void {
  // Wrapped so the same function can be registered twice and removed independently.
  const entry: KeymapListener = (a) => cb(a)
  listeners.add(entry)
  return () => listeners.delete(entry)
}

export function notifyKeymapListeners(action: string): void {
  for (const cb of [...listeners]) {
    try {
      cb(action)
    } catch (err) {
      console.error('Error in keymap listener:', err)
    }
  }
}

/** The first preset whose every binding equals the map's, or "custom". */
export function currentKeymapScheme(map: Keymaps): string {
  for (const preset of KEYMAP_PRESETS) {
    if (Object.entries(preset.keymaps).every(([id, sc]) => map[id] === sc)) return preset.id
  }
  return 'custom'
}

export const KEYMAP_STORAGE_KEY = 'tarnvale_keymaps'
export const KEYMAP_OPEN_MARKER = 'tarnvale_keymap_ctrl_shift_p_v1'

/** Reads, migrates and overlays the stored key map on the defaults. */
export function loadKeymaps(storage: Pick<Storage, 'getItem' | 'setItem'>): Keymaps {
  const raw = storage.getItem(KEYMAP_STORAGE_KEY)
  let stored: Keymaps = {}
  if (raw !== null) {
    try {
      const parsed = JSON.parse(raw)
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        // Only text shortcuts are kept: any other value would break every key match.
        for (const [id, sc] of Object.entries(parsed)) if (typeof sc === 'string') stored[id] = sc
      }
    } catch (err) {
      console.error('Failed to parse saved keymaps:', err)
      stored = {}
    }
  }
  if (stored.transferCopy === 'F5' && !('refresh' in stored)) {
    stored.transferCopy = 'Alt+F5'
    stored.refresh = 'F5'
  }
  if (!stored.refresh) stored.refresh = 'F5'
  if (storage.getItem(KEYMAP_OPEN_MARKER) === null) {
    storage.setItem(KEYMAP_OPEN_MARKER, 'true')
    if (!stored.openKeymap || stored.openKeymap === 'Ctrl+,') stored.openKeymap = 'Ctrl+Shift+P'
  }
  return { ...DEFAULT_KEYMAPS, ...stored }
}
