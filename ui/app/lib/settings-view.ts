// What the settings dialog shows and stores: its tabs, font choices, presets and editor choices.
import type { SystemFont } from '~/stores/settings'

export const SETTINGS_TABS = [
  { id: 'themes', label: 'Themes' },
  { id: 'appearance', label: 'Fonts' },
  { id: 'keymap', label: 'Keymap' },
  { id: 'transfers', label: 'Transfers' },
  { id: 'security', label: 'Password Vault' },
  { id: 'protocols', label: 'Protocols' },
  { id: 'developer', label: 'Developer' },
  { id: 'about', label: 'About' },
] as const
export type SettingsTab = (typeof SETTINGS_TABS)[number]['id']

export function isSettingsTab(id: unknown): id is SettingsTab {
  return SETTINGS_TABS.some((t) => t.id === id)
}

export const COMMON_IGNORE_PRESETS: readonly string[] = [
  'node_modules', '.git', 'dist', 'build', '.next', '.nuxt', 'target', 'vendor', '__pycache__', '.venv', '.turbo',
  '.cache', 'coverage', '*.log', '*.tmp', '*.bak', '*.swp',
]

/** Quick-add presets not yet in the list, ignoring case. */
export function missingPresets(patterns: readonly string[]): string[] {
  const have = new Set(patterns.map((p) => p.toLowerCase()))
  return COMMON_IGNORE_PRESETS.filter((p) => !have.has(p.toLowerCase()))
}

const RECOMMENDED_UI = ['inter', 'segoe ui', 'system-ui', 'roboto', 'arial', 'helvetica', 'sf pro', 'cantarell', 'ubuntu', 'noto sans', 'calibri']
export const FONT_SEARCH_THRESHOLD = 15

export function isRecommendedUiFont(font: SystemFont): boolean {
  const n = font.name.toLowerCase()
  return !font.is_monospace && RECOMMENDED_UI.some((r) => n.includes(r))
}

/** The first family of a CSS font list, without its quotes. */
export function fontDisplayName(cssList: string | null | undefined): string {
  let first = String(cssList ?? '').split(',')[0]!.trim()
  if (first.startsWith('"') || first.startsWith("'")) first = first.slice(1)
  if (first.endsWith('"') || first.endsWith("'")) first = first.slice(0, -1)
  return first.trim()
}

/** The CSS list stored for a chosen family name. */
export function fontValueFor(name: string, monospace: boolean): string {
  const family = name.includes(' ') ? `"${name}"` : name
  return `${family}, ${monospace ? 'monospace' : 'sans-serif'}`
}

export type FontTarget = 'terminal' | 'browser'

/** Whether a chosen name is monospace: the system list says; an unknown name is monospace for the terminal only. */
export function fontIsMonospace(name: string, fonts: readonly SystemFont[], target: FontTarget): boolean {
  const f = fonts.find((x) => x.name.toLowerCase() === name.toLowerCase())
  return f ? f.is_monospace : target === 'terminal'
}

export interface FontGroup {
  label: string
  names: string[]
}

export interface FontChoices {
  current: string | null
  builtIns: Array<{ label: string; name: string }>
  groups: FontGroup[]
}

export function fontChoices(
  target: FontTarget,
  cssList: string,
  fonts: readonly SystemFont[],
  search: string,
  builtIns: ReadonlyArray<{ label: string; value: string }>,
): FontChoices {
  const name = fontDisplayName(cssList)
  const known = fonts.some((f) => f.name.toLowerCase() === name.toLowerCase())
  const current = name && !known ? name : null
  if (fonts.length === 0) {
    return { current, builtIns: builtIns.map((b) => ({ label: b.label, name: fontDisplayName(b.value) })), groups: [] }
  }
  const q = search.trim().toLowerCase()
  const shown = fonts.filter((f) => !q || f.name.toLowerCase().includes(q))
  const group = (label: string, list: SystemFont[]): FontGroup => ({ label: `${label} (${list.length})`, names: list.map((f) => f.name) })
  const groups =
    target === 'terminal'
      ? [group('Monospace & Coding Fonts', shown.filter((f) => f.is_monospace)), group('All Other System Fonts', shown.filter((f) => !f.is_monospace))]
      : [
          group('Recommended UI Fonts', shown.filter(isRecommendedUiFont)),
          group('Monospace Fonts', shown.filter((f) => f.is_monospace)),
          group('All Other Fonts', shown.filter((f) => !f.is_monospace && !isRecommendedUiFont(f))),
        ]
  return { current, builtIns: [], groups: groups.filter((g) => g.names.length > 0) }
}

/** "<size>px (<percent>%)" of the interface text size; 12 px is 100 %. */
export function uiScaleText(size: number): string {
  return `${size}px (${Math.round((size / 12) * 100)}%)`
}

export const DENSITY_PADDING: Record<string, string> = {
  compact: '0px 8px',
  normal: '2px 8px',
  relaxed: '4px 10px',
}

export function connectionsText(n: number): string {
  return `${n} connection${n > 1 ? 's' : ''}`
}

export const EXTERNAL_EDITOR_CHOICES = [
  { value: 'default', title: 'System Default App', line: "Uses your operating system's registered file associations" },
  { value: 'code', title: 'Visual Studio Code', line: 'Launches ', code: 'code <file>', after: ' on PATH' },
  { value: 'cursor', title: 'Cursor AI', line: 'Launches ', code: 'cursor <file>', after: ' on PATH' },
  { value: 'subl', title: 'Sublime Text', line: 'Launches ', code: 'subl <file>', after: ' on PATH' },
  { value: 'notepad++', title: 'Notepad++', line: 'Launches Notepad++ executable on PATH' },
  { value: 'custom', title: 'Custom Command / Path', line: 'Specify executable path or CLI name' },
] as const
