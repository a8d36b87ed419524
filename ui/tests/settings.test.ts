import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { DEFAULT_IGNORE_PATTERNS, useSettingsStore } from '~/stores/settings'

function fresh(stored: Record<string, string> = {}) {
  localStorage.clear()
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  setActivePinia(createPinia())
  return useSettingsStore()
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('settings load rules', () => {
  it.each([
    [{ tarnvale_terminal_font_size: '0' }, 'terminalFontSize', 13],
    [{ tarnvale_terminal_font_size: 'abc' }, 'terminalFontSize', 13],
    [{}, 'terminalFontSize', 13],
    [{ tarnvale_terminal_font_size: '17' }, 'terminalFontSize', 17],
    [{ tarnvale_terminal_line_height: '0' }, 'terminalLineHeight', 1.25],
    [{ tarnvale_ui_font_size: '25' }, 'uiFontSize', 25],
    [{ tarnvale_editor_vim_mode: 'no' }, 'editorVimMode', true],
    [{ tarnvale_editor_vim_mode: 'false' }, 'editorVimMode', false],
    [{ tarnvale_ftp_transfer_mode: 'BINARY' }, 'ftpTransferMode', 'auto'],
    [{ tarnvale_ftp_transfer_mode: 'ascii' }, 'ftpTransferMode', 'ascii'],
    [{ tarnvale_transfer_ignore_patterns: '["dist","build"]' }, 'transferIgnorePatterns', [...DEFAULT_IGNORE_PATTERNS]],
    [{ tarnvale_transfer_ignore_patterns: '["dist","vendor"]' }, 'transferIgnorePatterns', ['vendor']],
    [{ tarnvale_transfer_ignore_patterns: '{bad' }, 'transferIgnorePatterns', [...DEFAULT_IGNORE_PATTERNS]],
    [{ tarnvale_browser_font: '' }, 'browserFontFamily', 'Inter, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif'],
  ])('%o gives %s = %o', (stored, member, want) => {
    expect((fresh(stored) as any)[member]).toEqual(want)
  })

  it('UI scale is clamped and applied to the root', () => {
    fresh({ tarnvale_ui_font_size: '25' })
    expect(document.documentElement.style.getPropertyValue('--ui-font-scale')).toBe('1.5')
    const s = fresh()
    expect(document.documentElement.style.getPropertyValue('--ui-font-scale')).toBe('1.0833')
    s.uiFontSize = 11
    expect(document.documentElement.style.getPropertyValue('--ui-font-scale')).toBe('0.9167')
    expect(localStorage.getItem('tarnvale_ui_font_size')).toBe('11')
  })

  it('quick-add presets "dist", "build" and "target" survive restarts; a list from before loses them once', () => {
    const restart = () => {
      setActivePinia(createPinia())
      return useSettingsStore()
    }
    const s = fresh()
    for (const p of ['dist', 'build', 'target', 'vendor']) expect(s.addIgnorePattern(p)).toBe(true)
    const want = [...DEFAULT_IGNORE_PATTERNS, 'dist', 'build', 'target', 'vendor']
    expect(restart().transferIgnorePatterns).toEqual(want)
    expect(restart().transferIgnorePatterns).toEqual(want)

    // Stored by an older version (no marker yet): the three old defaults go, and stay gone.
    localStorage.clear()
    localStorage.setItem('tarnvale_transfer_ignore_patterns', '["dist","vendor","target"]')
    expect(restart().transferIgnorePatterns).toEqual(['vendor'])
    expect(restart().transferIgnorePatterns).toEqual(['vendor'])
    localStorage.clear()
    localStorage.setItem('tarnvale_transfer_ignore_patterns', '["dist","build"]')
    expect(restart().transferIgnorePatterns).toEqual([...DEFAULT_IGNORE_PATTERNS])
    expect(restart().transferIgnorePatterns).toEqual([...DEFAULT_IGNORE_PATTERNS])
  })

  it('ignore switch: first start writes the marker and false; later starts honour the value', () => {
    const s = fresh({ tarnvale_enable_transfer_ignore: 'true' })
    expect(s.enableTransferIgnoreFilter).toBe(false)
    expect(localStorage.getItem('tarnvale_transfer_ignore_default_disabled_v1')).toBe('true')
    expect(localStorage.getItem('tarnvale_enable_transfer_ignore')).toBe('false')
    s.enableTransferIgnoreFilter = true
    setActivePinia(createPinia())
    expect(useSettingsStore().enableTransferIgnoreFilter).toBe(true)
  })
})

describe('settings operations', () => {
  it('zoom stays within 8..32', () => {
    const s = fresh({ tarnvale_terminal_font_size: '32' })
    s.zoomInTerminal()
    expect(s.terminalFontSize).toBe(32)
    s.terminalFontSize = 8
    s.zoomOutTerminal()
    expect(s.terminalFontSize).toBe(8)
    s.resetTerminalZoom()
    expect(localStorage.getItem('tarnvale_terminal_font_size')).toBe('13')
  })

  it('ignore patterns: add, remove, match', () => {
    const s = fresh({ tarnvale_transfer_ignore_patterns: '["vendor"]' })
    expect(s.addIgnorePattern('  Vendor ')).toBe(false)
    expect(s.addIgnorePattern('  ')).toBe(false)
    s.resetIgnorePatterns()
    s.removeIgnorePattern('NODE_MODULES')
    expect(s.transferIgnorePatterns).not.toContain('node_modules')
    expect(JSON.parse(localStorage.getItem('tarnvale_transfer_ignore_patterns')!)).toEqual(s.transferIgnorePatterns)
    s.resetIgnorePatterns()
    expect(s.getMatchedIgnorePattern('THUMBS.DB')).toBeNull()
    s.enableTransferIgnoreFilter = true
    s.addIgnorePattern('.env.*')
    s.addIgnorePattern('*cache')
    const cases: Array<[string, string | undefined, string | null]> = [
      ['THUMBS.DB', undefined, 'Thumbs.db'],
      ['build.log', undefined, '*.log'],
      ['src', 'proj/node_modules/src', 'node_modules'],
      ['x', '/home/u/.git/x', null],
      ['x', 'C:\\w\\.git\\x', null],
      ['x', 'a\\.git\\x', '.git'],
      ['.env.local', undefined, '.env.*'],
      ['npm-cache', undefined, '*cache'],
      ['readme.md', undefined, null],
    ]
    for (const [name, path, want] of cases) expect(s.getMatchedIgnorePattern(name, path), name).toBe(want)
  })

  it('ftp mode cycles, presets and keymap writes, settings dialog tab', () => {
    const s = fresh()
    expect([s.cycleFtpTransferMode(), s.cycleFtpTransferMode(), s.cycleFtpTransferMode()]).toEqual(['binary', 'ascii', 'auto'])
    s.applyKeymapPreset('function')
    expect(JSON.parse(localStorage.getItem('tarnvale_keymaps')!).toggleView).toBe('F4')
    s.applyKeymapPreset('nope')
    expect(s.keymaps.toggleView).toBe('F4')
    s.updateKeymap('refresh', 'F9')
    s.resetKeymapAction('refresh')
    expect(s.keymaps.refresh).toBe('F5')
    s.openSettings()
    expect([s.isSettingsModalOpen, s.settingsModalTab]).toEqual([true, 'transfers'])
  })
})
