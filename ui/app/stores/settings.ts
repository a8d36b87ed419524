// User preferences not tied to a connection, each kept in local storage under "tarnvale_*".
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { invoke } from '~/lib/bridge'
import { DEFAULT_KEYMAPS, KEYMAP_PRESETS, KEYMAP_STORAGE_KEY, loadKeymaps, type Keymaps } from '~/lib/keymaps'
import { local } from '~/lib/storage'

export interface SystemFont {
  name: string
  is_monospace: boolean
}

export const DEFAULT_TERMINAL_FONT = '"JetBrains Mono", ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace'
export const DEFAULT_BROWSER_FONT = 'Inter, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif'
export const DEFAULT_TERMINAL_FONT_SIZE = 13
export const DEFAULT_TERMINAL_LINE_HEIGHT = 1.25
export const DEFAULT_BROWSER_FONT_SIZE = 12
export const DEFAULT_UI_FONT_SIZE = 13
export const DEFAULT_EDITOR_FONT_SIZE = 13
export const TERMINAL_FONT_MIN = 8
export const TERMINAL_FONT_MAX = 32
export const UI_FONT_MIN = 11
export const UI_FONT_MAX = 18

export const DEFAULT_IGNORE_PATTERNS: readonly string[] = [
  '.git', 'node_modules', '.vscode', '.idea', '.cache', '.turbo', '__pycache__', '.DS_Store', 'Thumbs.db', '*.swp', '*.tmp', '*.log',
]

export const TERMINAL_FONT_OPTIONS = [
  { label: 'JetBrains Mono', value: '"JetBrains Mono", ui-monospace, monospace' },
  { label: 'Fira Code', value: '"Fira Code", ui-monospace, monospace' },
  { label: 'Cascadia Code / Consolas', value: '"Cascadia Code", Consolas, ui-monospace, monospace' },
  { label: 'Consolas', value: 'Consolas, "Lucida Console", monospace' },
  { label: 'Menlo / Monaco', value: 'Menlo, Monaco, "Courier New", monospace' },
  { label: 'System Monospace', value: 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace' },
  { label: 'Courier New', value: '"Courier New", Courier, monospace' },
] as const

export const BROWSER_FONT_OPTIONS = [
  { label: 'Inter (Modern Sans)', value: DEFAULT_BROWSER_FONT },
  { label: 'System UI', value: 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif' },
  { label: 'JetBrains Mono (Monospace)', value: '"JetBrains Mono", ui-monospace, monospace' },
  { label: 'Fira Code (Monospace)', value: '"Fira Code", ui-monospace, monospace' },
  { label: 'Segoe UI', value: '"Segoe UI", Tahoma, Geneva, Verdana, sans-serif' },
  { label: 'Roboto', value: 'Roboto, -apple-system, BlinkMacSystemFont, sans-serif' },
] as const

export type FtpTransferMode = 'auto' | 'binary' | 'ascii'
const FTP_MODES: FtpTransferMode[] = ['auto', 'binary', 'ascii']
const IGNORE_MARKER = 'tarnvale_transfer_ignore_default_disabled_v1'
const IGNORE_PATTERNS_KEY = 'tarnvale_transfer_ignore_patterns'
// Older versions kept "dist", "build" and "target" among the defaults. A list stored before this
// marker existed loses them once; from then on the list is the user's, these three included.
const IGNORE_PATTERNS_MIGRATED = 'tarnvale_transfer_ignore_legacy_dropped_v1'
const DROPPED_LEGACY_PATTERNS = ['dist', 'build', 'target']

function readNumber(key: string, fallback: number): number {
  const raw = local.getItem(key)
  if (raw === null || raw === '') return fallback
  const n = Number(raw)
  return Number.isFinite(n) && n !== 0 ? n : fallback
}

function readText(key: string, fallback: string): string {
  const raw = local.getItem(key)
  return raw === null || raw === '' ? fallback : raw
}

function loadIgnoreEnabled(): boolean {
  if (local.getItem(IGNORE_MARKER) === null) {
    local.setItem(IGNORE_MARKER, 'true')
    local.setItem('tarnvale_enable_transfer_ignore', 'false')
    return false
  }
  return local.getItem('tarnvale_enable_transfer_ignore') === 'true'
}

function loadIgnorePatterns(): string[] {
  const migrate = local.getItem(IGNORE_PATTERNS_MIGRATED) === null
  if (migrate) local.setItem(IGNORE_PATTERNS_MIGRATED, 'true')
  const raw = local.getItem(IGNORE_PATTERNS_KEY)
  if (!raw) return [...DEFAULT_IGNORE_PATTERNS]
  try {
    const parsed = JSON.parse(raw)
    if (Array.isArray(parsed) && parsed.length > 0) {
      const kept = (migrate ? parsed.filter((p) => !DROPPED_LEGACY_PATTERNS.includes(p)) : parsed).map(String)
      const list = kept.length > 0 ? kept : [...DEFAULT_IGNORE_PATTERNS]
      // The migrated list is written back, so the next start reads it as the user's own.
      if (kept.length !== parsed.length) local.setItem(IGNORE_PATTERNS_KEY, JSON.stringify(list))
      return list
    }
  } catch (err) {
    console.error('Failed to parse saved transfer ignore patterns:', err)
  }
  return [...DEFAULT_IGNORE_PATTERNS]
}

/** "--ui-font-scale" for an interface text size: clamp to 11..18, divide by 12, four decimals. */
export function uiFontScale(size: unknown): string {
  let n = Number(size)
  if (!Number.isFinite(n) || n === 0) n = DEFAULT_UI_FONT_SIZE
  n = Math.min(UI_FONT_MAX, Math.max(UI_FONT_MIN, n))
  return String(Math.round((n / 12) * 10000) / 10000)
}

export function applyUiFontScale(size: unknown): void {
  if (typeof document === 'undefined') return
  document.documentElement.style.setProperty('--ui-font-scale', uiFontScale(size))
}

/** First ignore pattern matching a name (and a relative path), as stored; null when none. */
export function matchIgnorePattern(patterns: readonly string[], enabled: boolean, name: string, relativePath?: string | null): string | null {
  if (!enabled || patterns.length === 0) return null
  const n = String(name ?? '').trim().toLowerCase()
  let path = ''
  let segments: string[] = []
  if (relativePath) {
    const p = relativePath.replace(/\\/g, '/')
    if (!p.includes(':') && !p.startsWith('/')) {
      path = p.toLowerCase()
      segments = path.split('/').filter(Boolean)
    }
  }
  for (const original of patterns) {
    const pat = String(original).trim().replace(/^\/+/, '').toLowerCase()
    if (!pat) continue
    if (pat === n || segments.includes(pat)) return original
    if (pat.startsWith('*')) {
      const tail = pat.slice(1)
      if (n.endsWith(tail) || (path && path.endsWith(tail))) return original
    } else if (pat.endsWith('*')) {
      const head = pat.slice(0, -1)
      if (n.startsWith(head) || (path && path.startsWith(head))) return original
    }
  }
  return null
}

export const useSettingsStore = defineStore('settings', () => {
  const terminalFontFamily = ref(readText('tarnvale_terminal_font', DEFAULT_TERMINAL_FONT))
  const terminalFontSize = ref(readNumber('tarnvale_terminal_font_size', DEFAULT_TERMINAL_FONT_SIZE))
  const terminalLineHeight = ref(readNumber('tarnvale_terminal_line_height', DEFAULT_TERMINAL_LINE_HEIGHT))
  const browserFontFamily = ref(readText('tarnvale_browser_font', DEFAULT_BROWSER_FONT))
  const browserFontSize = ref(readNumber('tarnvale_browser_font_size', DEFAULT_BROWSER_FONT_SIZE))
  const browserRowDensity = ref(readText('tarnvale_browser_density', 'normal'))
  const uiFontSize = ref(readNumber('tarnvale_ui_font_size', DEFAULT_UI_FONT_SIZE))
  const editorVimMode = ref(local.getItem('tarnvale_editor_vim_mode') !== 'false')
  const editorFontSize = ref(readNumber('tarnvale_editor_font_size', DEFAULT_EDITOR_FONT_SIZE))
  const preferredExternalEditor = ref(readText('tarnvale_external_editor', 'default'))
  const customExternalEditorCommand = ref(readText('tarnvale_custom_external_editor', ''))
  const keymaps = ref<Keymaps>(loadKeymaps(local))
  const enableTransferIgnoreFilter = ref(loadIgnoreEnabled())
  const transferIgnorePatterns = ref<string[]>(loadIgnorePatterns())
  const storedMode = local.getItem('tarnvale_ftp_transfer_mode') as FtpTransferMode | null
  const ftpTransferMode = ref<FtpTransferMode>(storedMode && FTP_MODES.includes(storedMode) ? storedMode : 'auto')

  const systemFonts = ref<SystemFont[]>([])
  const isLoadingSystemFonts = ref(false)
  const isSettingsModalOpen = ref(false)
  const settingsModalTab = ref('transfers')

  const persist = (key: string, source: () => unknown, deep = false) =>
    watch(source, (v) => local.setItem(key, typeof v === 'object' ? JSON.stringify(v) : String(v)), { deep, flush: 'sync' })
  persist('tarnvale_terminal_font', () => terminalFontFamily.value)
  persist('tarnvale_terminal_font_size', () => terminalFontSize.value)
  persist('tarnvale_terminal_line_height', () => terminalLineHeight.value)
  persist('tarnvale_browser_font', () => browserFontFamily.value)
  persist('tarnvale_browser_font_size', () => browserFontSize.value)
  persist('tarnvale_browser_density', () => browserRowDensity.value)
  persist('tarnvale_ui_font_size', () => uiFontSize.value)
  persist('tarnvale_editor_vim_mode', () => editorVimMode.value)
  persist('tarnvale_editor_font_size', () => editorFontSize.value)
  persist('tarnvale_external_editor', () => preferredExternalEditor.value)
  persist('tarnvale_custom_external_editor', () => customExternalEditorCommand.value)
  persist(KEYMAP_STORAGE_KEY, () => keymaps.value, true)
  persist('tarnvale_enable_transfer_ignore', () => enableTransferIgnoreFilter.value)
  persist(IGNORE_PATTERNS_KEY, () => transferIgnorePatterns.value, true)
  persist('tarnvale_ftp_transfer_mode', () => ftpTransferMode.value)
  watch(uiFontSize, (v) => applyUiFontScale(v), { flush: 'sync' })

  const currentTerminalSize = () => (Number(terminalFontSize.value) > 0 ? Number(terminalFontSize.value) : DEFAULT_TERMINAL_FONT_SIZE)
  function zoomInTerminal() {
    terminalFontSize.value = Math.min(TERMINAL_FONT_MAX, currentTerminalSize() + 1)
  }
  function zoomOutTerminal() {
    terminalFontSize.value = Math.max(TERMINAL_FONT_MIN, currentTerminalSize() - 1)
  }
  function resetTerminalZoom() {
    terminalFontSize.value = DEFAULT_TERMINAL_FONT_SIZE
  }
  function resetUiFontDefaults() {
    uiFontSize.value = DEFAULT_UI_FONT_SIZE
    applyUiFontScale(DEFAULT_UI_FONT_SIZE)
  }
  function resetTerminalDefaults() {
    terminalFontFamily.value = DEFAULT_TERMINAL_FONT
    terminalFontSize.value = DEFAULT_TERMINAL_FONT_SIZE
    terminalLineHeight.value = DEFAULT_TERMINAL_LINE_HEIGHT
  }
  function resetBrowserDefaults() {
    browserFontFamily.value = DEFAULT_BROWSER_FONT
    browserFontSize.value = DEFAULT_BROWSER_FONT_SIZE
    browserRowDensity.value = 'normal'
  }

  function updateKeymap(id: string, shortcut: string) {
    keymaps.value = { ...keymaps.value, [id]: shortcut }
  }
  function resetKeymapAction(id: string) {
    keymaps.value = { ...keymaps.value, [id]: DEFAULT_KEYMAPS[id] ?? '' }
  }
  function resetAllKeymaps() {
    keymaps.value = { ...DEFAULT_KEYMAPS }
  }
  function applyKeymapPreset(presetId: string) {
    const preset = KEYMAP_PRESETS.find((p) => p.id === presetId)
    if (preset) keymaps.value = { ...preset.keymaps }
  }

  async function loadSystemFonts() {
    if (systemFonts.value.length > 0) return
    isLoadingSystemFonts.value = true
    try {
      const fonts = await invoke<SystemFont[]>('get_system_fonts')
      if (Array.isArray(fonts) && fonts.length > 0) systemFonts.value = fonts
    } catch (err) {
      console.error('Failed to load system fonts:', err)
    } finally {
      isLoadingSystemFonts.value = false
    }
  }

  function cycleFtpTransferMode(): FtpTransferMode {
    const next: FtpTransferMode = ftpTransferMode.value === 'auto' ? 'binary' : ftpTransferMode.value === 'binary' ? 'ascii' : 'auto'
    ftpTransferMode.value = next
    return next
  }

  function addIgnorePattern(text: string): boolean {
    const t = String(text ?? '').trim()
    if (!t || transferIgnorePatterns.value.some((p) => p.toLowerCase() === t.toLowerCase())) return false
    transferIgnorePatterns.value = [...transferIgnorePatterns.value, t]
    return true
  }
  function removeIgnorePattern(text: string) {
    const t = String(text ?? '').trim().toLowerCase()
    transferIgnorePatterns.value = transferIgnorePatterns.value.filter((p) => p.toLowerCase() !== t)
  }
  function resetIgnorePatterns() {
    transferIgnorePatterns.value = [...DEFAULT_IGNORE_PATTERNS]
  }
  function getMatchedIgnorePattern(name: string, relativePath?: string | null) {
    return matchIgnorePattern(transferIgnorePatterns.value, enableTransferIgnoreFilter.value, name, relativePath)
  }
  function isPatternIgnored(name: string, relativePath?: string | null) {
    return getMatchedIgnorePattern(name, relativePath) !== null
  }

  function openSettings(tab?: string) {
    if (tab) settingsModalTab.value = tab
    isSettingsModalOpen.value = true
  }
  function closeSettings() {
    isSettingsModalOpen.value = false
  }

  void loadSystemFonts()
  applyUiFontScale(uiFontSize.value)

  return {
    terminalFontFamily, terminalFontSize, terminalLineHeight, browserFontFamily, browserFontSize, browserRowDensity,
    uiFontSize, editorVimMode, editorFontSize, preferredExternalEditor, customExternalEditorCommand, keymaps,
    enableTransferIgnoreFilter, transferIgnorePatterns, ftpTransferMode, systemFonts, isLoadingSystemFonts,
    isSettingsModalOpen, settingsModalTab,
    zoomInTerminal, zoomOutTerminal, resetTerminalZoom, applyUiFontScale, resetUiFontDefaults, resetTerminalDefaults,
    resetBrowserDefaults, updateKeymap, resetKeymapAction, resetAllKeymaps, applyKeymapPreset, loadSystemFonts,
    cycleFtpTransferMode, addIgnorePattern, removeIgnorePattern, resetIgnorePatterns, getMatchedIgnorePattern,
    isPatternIgnored, openSettings, closeSettings,
  }
})
