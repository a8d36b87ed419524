// Theme records, the light/dark rule, applying a theme to the document, import validation.

export interface ThemeUi {
  bgApp: string; bgHeader: string; bgCard: string; bgPane: string; bgHover: string; border: string
  borderActive: string; textMain: string; textMuted: string; accent: string; accentHover: string; accentSecondary: string
}

export interface ThemeTerminal {
  background: string; foreground: string; cursor: string; cursorAccent: string
  selectionBackground: string; selectionForeground: string
  black: string; red: string; green: string; yellow: string; blue: string; magenta: string; cyan: string; white: string
  brightBlack: string; brightRed: string; brightGreen: string; brightYellow: string
  brightBlue: string; brightMagenta: string; brightCyan: string; brightWhite: string
}

export interface ThemeRecord {
  id: string
  name: string
  description: string
  author: string
  isLight?: boolean
  isCustom?: boolean
  ui: ThemeUi
  terminal: ThemeTerminal
}

export function isLightTheme(theme: Partial<ThemeRecord> | null | undefined): boolean {
  if (!theme) return false
  if (typeof theme.isLight === 'boolean') return theme.isLight
  const hex = String(theme.ui?.bgApp ?? '').replace('#', '')
  if (hex.length !== 6 || !/^[0-9a-fA-F]{6}$/.test(hex)) return false
  const r = parseInt(hex.slice(0, 2), 16)
  const g = parseInt(hex.slice(2, 4), 16)
  const b = parseInt(hex.slice(4, 6), 16)
  return (r * 299 + g * 587 + b * 114) / 1000 >= 128
}

const UI_VARS: Array<[keyof ThemeUi, string]> = [
  ['bgApp', '--color-bg-app'], ['bgHeader', '--color-bg-header'], ['bgCard', '--color-bg-card'], ['bgPane', '--color-bg-pane'],
  ['bgHover', '--color-bg-hover'], ['border', '--color-border'], ['borderActive', '--color-border-active'],
  ['textMain', '--color-text-main'], ['textMuted', '--color-text-muted'], ['accent', '--color-accent'],
  ['accentHover', '--color-accent-hover'], ['accentSecondary', '--color-accent-secondary'],
]

export function applyThemeToDom(theme: ThemeRecord, root: HTMLElement | null = typeof document !== 'undefined' ? document.documentElement : null): void {
  if (!root || !theme) return
  const light = isLightTheme(theme)
  root.classList.toggle('light', light)
  root.classList.toggle('dark', !light)
  root.style.colorScheme = light ? 'light' : 'dark'
  const set = (name: string, value: string | undefined) => {
    if (value) root.style.setProperty(name, value)
  }
  for (const [key, name] of UI_VARS) set(name, theme.ui?.[key])
  set('--color-terminal-bg', theme.terminal?.background)
  set('--color-terminal-fg', theme.terminal?.foreground)
  const t = theme.terminal ?? ({} as Partial<ThemeTerminal>)
  set('--color-danger', t.red || (light ? '#d20f39' : '#f38ba8'))
  set('--color-success', t.green || (light ? '#40a02b' : '#a6e3a1'))
  set('--color-warning', t.yellow || (light ? '#df8e1d' : '#f9e2af'))
  set('--color-info', t.blue || theme.ui?.accent || (light ? '#1e66f5' : '#89b4fa'))
}

const REQUIRED_UI = ['bgApp', 'bgHeader', 'bgCard', 'bgPane', 'border', 'textMain', 'accent'] as const
const REQUIRED_TERMINAL = ['background', 'foreground', 'cursor'] as const

/** Null when the value is a usable theme, else the reason. */
export function validateTheme(input: unknown): string | null {
  if (!input || typeof input !== 'object' || Array.isArray(input)) return 'JSON content must be an object'
  const t = input as Record<string, any>
  if (typeof t.name !== 'string' || !t.name) return 'Theme must have a "name" string'
  if (!t.ui || typeof t.ui !== 'object') return 'Theme must have a "ui" color object'
  for (const key of REQUIRED_UI) if (!t.ui[key]) return `Theme ui is missing required color: "${key}"`
  if (!t.terminal || typeof t.terminal !== 'object') return 'Theme must have a "terminal" color object'
  for (const key of REQUIRED_TERMINAL) if (!t.terminal[key]) return `Theme terminal is missing required color: "${key}"`
  return null
}

export function themeSlug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, '-')
    .replace(/-+/g, '-')
    .slice(0, 32)
}

const TERMINAL_FALLBACKS: Omit<ThemeTerminal, 'background' | 'foreground' | 'cursor' | 'cursorAccent'> = {
  selectionBackground: '#334155', selectionForeground: '#ffffff', black: '#0f172a', red: '#ef4444', green: '#22c55e',
  yellow: '#eab308', blue: '#3b82f6', magenta: '#a855f7', cyan: '#06b6d4', white: '#f8fafc', brightBlack: '#64748b',
  brightRed: '#f87171', brightGreen: '#4ade80', brightYellow: '#facc15', brightBlue: '#60a5fa', brightMagenta: '#c084fc',
  brightCyan: '#38bdf8', brightWhite: '#ffffff',
}

/** Builds a custom theme record from parsed JSON; throws with the validation message. */
export function buildCustomTheme(input: any): ThemeRecord {
  const problem = validateTheme(input)
  if (problem) throw new Error(problem)
  const rawId = input.id !== undefined && input.id !== null && input.id !== '' ? input.id : input.name
  if (typeof rawId !== 'string') throw new Error('Theme "id" must be a string')
  const id = `custom-${themeSlug(rawId)}`
  const u = input.ui
  const pick = (v: unknown, fallback: string) => (typeof v === 'string' && v ? v : fallback)
  const ui: ThemeUi = {
    bgApp: u.bgApp, bgHeader: u.bgHeader, bgCard: u.bgCard, bgPane: u.bgPane,
    bgHover: pick(u.bgHover, '#293548'), border: u.border, borderActive: pick(u.borderActive, u.accent),
    textMain: u.textMain, textMuted: pick(u.textMuted, '#94a3b8'), accent: u.accent,
    accentHover: pick(u.accentHover, u.accent), accentSecondary: pick(u.accentSecondary, '#10b981'),
  }
  const t = input.terminal
  const terminal = {
    background: t.background, foreground: t.foreground, cursor: t.cursor, cursorAccent: pick(t.cursorAccent, ui.bgPane),
  } as ThemeTerminal
  for (const [k, v] of Object.entries(TERMINAL_FALLBACKS)) (terminal as any)[k] = pick(t[k], v)
  return {
    id,
    name: input.name,
    description: pick(input.description, 'Custom imported JSON theme'),
    author: pick(input.author, 'User'),
    isCustom: true,
    ui,
    terminal,
  }
}

export function exportThemeText(theme: ThemeRecord): string {
  return JSON.stringify(
    { id: theme.id, name: theme.name, description: theme.description || '', author: theme.author || '', ui: theme.ui, terminal: theme.terminal },
    null,
    2,
  )
}
