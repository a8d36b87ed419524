import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'
import { THEME_PRESETS } from '~/lib/theme-presets'
import { isLightTheme } from '~/lib/themes'
import { useThemeStore } from '~/stores/theme'

function fresh(stored: Record<string, string> = {}) {
  localStorage.clear()
  document.documentElement.className = ''
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  setActivePinia(createPinia())
  return useThemeStore()
}

const minimal = (extra: Record<string, unknown> = {}) => ({
  name: 'My Theme',
  ui: { bgApp: '#101010', bgHeader: '#111', bgCard: '#121212', bgPane: '#131313', border: '#222', textMain: '#eee', accent: '#0af' },
  terminal: { background: '#000', foreground: '#fff', cursor: '#0f0' },
  ...extra,
})

describe('themes', () => {
  it('presets are complete', () => {
    expect(THEME_PRESETS.map((t) => t.id)).toEqual(['default', 'tokyo-night', 'dracula', 'catppuccin-mocha', 'catppuccin-latte', 'nord', 'one-dark', 'monokai-pro', 'github-dark', 'github-light'])
    // Every preset sets every variable of the default, each to a colour.
    const [base] = THEME_PRESETS
    const colour = /^(#[0-9a-f]{3,8}|rgba?\([^)]+\))$/i
    for (const t of THEME_PRESETS) {
      expect(Object.keys(t.ui).sort()).toEqual(Object.keys(base!.ui).sort())
      expect(Object.keys(t.terminal).sort()).toEqual(Object.keys(base!.terminal).sort())
      for (const v of [...Object.values(t.ui), ...Object.values(t.terminal)]) expect(String(v)).toMatch(colour)
    }
    expect(Object.keys(base!.ui)).toHaveLength(12)
    expect(Object.keys(base!.terminal)).toHaveLength(22)
  })

  it.each([
    [{ ui: { bgApp: '#808080' } }, true],
    [{ ui: { bgApp: '#7f7f7f' } }, false],
    [{ ui: { bgApp: '#fff' } }, false],
    [{ ui: { bgApp: 'white' } }, false],
    [{ isLight: true, ui: { bgApp: '#000000' } }, true],
    [null, false],
  ])('isLightTheme(%o) = %s', (t, want) => {
    expect(isLightTheme(t as any)).toBe(want)
  })

  it('no stored keys: default, dark, variables set; unknown stored id becomes default', () => {
    fresh()
    const root = document.documentElement
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.style.getPropertyValue('--color-bg-app')).toBe('#0b0f19')
    expect(root.style.getPropertyValue('--color-danger')).toBe('#f87171')
    const s = fresh({ tarnvale_theme_id: 'custom-gone' })
    expect(s.currentTheme.id).toBe('default')
    expect(localStorage.getItem('tarnvale_theme_id')).toBe('default')
    s.setTheme('catppuccin-latte')
    expect(root.classList.contains('light')).toBe(true)
    expect(root.style.colorScheme).toBe('light')
    s.setTheme('nope')
    expect(s.currentThemeId).toBe('catppuccin-latte')
  })

  it('import fills defaults, slugs the id, replaces by id and becomes current', () => {
    const s = fresh()
    const r = s.importThemeFromJson(JSON.stringify(minimal()))
    expect(r).toEqual({ success: true, message: 'Theme "My Theme" loaded successfully!', themeId: 'custom-my-theme' })
    const t = s.currentTheme
    expect([t.author, t.description, t.ui.borderActive, t.ui.accentHover, t.terminal.cursorAccent]).toEqual(['User', 'Custom imported JSON theme', '#0af', '#0af', '#131313'])
    s.importThemeFromJson(JSON.stringify(minimal({ name: 'Other' })))
    s.importThemeFromJson(JSON.stringify(minimal({ description: 'again' })))
    expect(s.customThemes.map((x) => x.id)).toEqual(['custom-other', 'custom-my-theme'])
    expect(JSON.parse(localStorage.getItem('tarnvale_custom_themes')!)).toHaveLength(2)
    expect(s.importThemeFromJson(JSON.stringify(minimal({ name: 'Dark  Theme!' }))).themeId).toBe('custom-dark-theme-')
    expect(s.importThemeFromJson(JSON.stringify(minimal({ id: 'a'.repeat(40) }))).themeId).toBe(`custom-${'a'.repeat(32)}`)
    s.deleteCustomTheme('custom-other')
    expect(s.currentThemeId).toBe(`custom-${'a'.repeat(32)}`)
    s.deleteCustomTheme(`custom-${'a'.repeat(32)}`)
    expect(s.currentThemeId).toBe('default')
  })

  it.each([
    ['[1]', 'JSON content must be an object'],
    ['null', 'JSON content must be an object'],
    [JSON.stringify({ ...minimal(), name: '' }), 'Theme must have a "name" string'],
    [JSON.stringify({ ...minimal(), ui: 'x' }), 'Theme must have a "ui" color object'],
    [JSON.stringify({ ...minimal(), ui: { ...minimal().ui, border: '' } }), 'Theme ui is missing required color: "border"'],
    [JSON.stringify({ ...minimal(), terminal: undefined }), 'Theme must have a "terminal" color object'],
    [JSON.stringify({ ...minimal(), terminal: { background: '#000', foreground: '#fff' } }), 'Theme terminal is missing required color: "cursor"'],
  ])('import %s fails with %s', (text, message) => {
    const s = fresh()
    expect(s.importThemeFromJson(text)).toEqual({ success: false, message })
    expect(s.customThemes).toEqual([])
  })

  it('bad JSON and non-text ids fail as parse errors', () => {
    const s = fresh()
    expect(s.importThemeFromJson('{oops').message).toMatch(/^Failed to parse JSON: /)
    expect(s.importThemeFromJson(JSON.stringify(minimal({ id: 5 }))).message).toMatch(/^Failed to parse JSON: /)
  })

  it('export omits isLight; re-import is light by brightness', async () => {
    const s = fresh()
    const latte = s.allThemes.find((t) => t.id === 'catppuccin-latte')!
    ;(window as any).__TARNVALE_IPC__ = {
      invoke: async (cmd: string, args: any) => { expect(cmd).toBe('save_file_dialog'); (globalThis as any).saved = args; return '/tmp/x.json' },
    }
    const r = await s.exportThemeJson(latte)
    delete (window as any).__TARNVALE_IPC__
    expect(r).toEqual({ success: true, message: 'Theme "Catppuccin Latte" exported to /tmp/x.json', path: '/tmp/x.json' })
    const args = (globalThis as any).saved
    expect(args.defaultName).toBe('tarnvale-theme-catppuccin-latte.json')
    expect([args.filterName, args.filterExt]).toEqual(['JSON Files (*.json)', 'json'])
    expect(args.content).not.toContain('isLight')
    s.importThemeFromJson(args.content)
    expect(s.isCurrentThemeLight).toBe(true)
  })
})
