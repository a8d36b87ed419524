import { describe, expect, it, vi } from 'vitest'
import {
  DEFAULT_KEYMAPS, addKeymapListener, captureShortcut, currentKeymapScheme, findKeymapAction, isTextEntryTarget,
  loadKeymaps, matchesShortcut, notifyKeymapListeners, splitShortcut, KEYMAP_PRESETS, type KeyLike,
} from '~/lib/keymaps'

const ev = (key: string, o: Partial<KeyLike> = {}): KeyLike => ({ key, code: '', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...o })

describe('matchesShortcut', () => {
  it.each([
    ['Ctrl+Shift+P', ev('P', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+P', ev('P', { ctrlKey: true, shiftKey: true, altKey: true }), false],
    ['Ctrl+P', ev('P', { ctrlKey: true, shiftKey: true }), false],
    ['control+shift+p', ev('p', { ctrlKey: true, shiftKey: true }), true],
    ['Alt+1', ev('&', { altKey: true, code: 'Digit1' }), true],
    ['Ctrl+L', ev('д', { ctrlKey: true, code: 'KeyL' }), true],
    ['Ctrl+`', ev('Dead', { ctrlKey: true }), true],
    ['Ctrl+`', ev('ö', { ctrlKey: true, keyCode: 192 }), true],
    ['Ctrl+,', ev('x', { ctrlKey: true, keyCode: 188 }), true],
    ['Alt+Left', ev('ArrowLeft', { altKey: true }), true],
    ['Cmd+K', ev('k', { metaKey: true }), true],
    ['Ctrl+A+B', ev('A', { ctrlKey: true }), false],
    ['', ev('a'), false],
    ['   ', ev('a'), false],
    ['Tab', ev('Tab', { keyCode: 9 }), true],
    ['F5', ev('F5', { ctrlKey: true }), false],
  ])('%s vs %o → %s', (sc, e, want) => {
    expect(matchesShortcut(e, sc)).toBe(want)
  })

  it('findKeymapAction uses the priority order and the defaults', () => {
    expect(findKeymapAction(ev('F5'))).toBe('refresh')
    expect(findKeymapAction(ev('F5'), { ...DEFAULT_KEYMAPS, refresh: 'Alt+1' })).toBeNull()
    expect(findKeymapAction(ev('1', { altKey: true, code: 'Digit1' }), { ...DEFAULT_KEYMAPS, refresh: 'Alt+1' })).toBe('switchToTerminal')
    expect(findKeymapAction(ev('Tab', { ctrlKey: true, shiftKey: true }))).toBe('prevSession')
    expect(findKeymapAction(ev('x'))).toBeNull()
  })
})

describe('captureShortcut', () => {
  it.each([
    [ev('Control', { ctrlKey: true }), { shortcut: null, isModifierOnly: true, display: 'Ctrl+...' }],
    [ev('Shift', { ctrlKey: true, shiftKey: true }), { shortcut: null, isModifierOnly: true, display: 'Ctrl+Shift+...' }],
    [ev('A', { shiftKey: true, code: 'KeyA' }), { shortcut: 'Shift+A', isModifierOnly: false, display: 'Shift+A' }],
    [ev('ArrowLeft', { ctrlKey: true, altKey: true, code: 'ArrowLeft' }), { shortcut: 'Ctrl+Alt+Left', isModifierOnly: false, display: 'Ctrl+Alt+Left' }],
    [ev('k', { metaKey: true, code: 'KeyK' }), { shortcut: 'Cmd+K', isModifierOnly: false, display: 'Cmd+K' }],
    [ev(' ', { code: 'Space' }), { shortcut: 'Space', isModifierOnly: false, display: 'Space' }],
    [ev('F12', { code: 'F12' }), { shortcut: 'F12', isModifierOnly: false, display: 'F12' }],
    [ev('Dead', { ctrlKey: true, code: 'Backquote' }), { shortcut: 'Ctrl+`', isModifierOnly: false, display: 'Ctrl+`' }],
    [ev('PageDown', { code: 'PageDown' }), { shortcut: 'PageDown', isModifierOnly: false, display: 'PageDown' }],
  ])('%o', (e, want) => {
    expect(captureShortcut(e)).toEqual(want)
  })

  it('recorded shortcuts match their own events', () => {
    const e = ev('ArrowLeft', { ctrlKey: true, altKey: true, code: 'ArrowLeft' })
    expect(matchesShortcut(e, captureShortcut(e).shortcut)).toBe(true)
    expect(splitShortcut('Ctrl + Shift+P')).toEqual(['Ctrl', 'Shift', 'P'])
    expect(splitShortcut('')).toEqual([])
  })
})

function memStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m }
}

describe('loadKeymaps', () => {
  it.each([
    ['missing', {}, DEFAULT_KEYMAPS],
    ['legacy F5 copy', { tarnvale_keymaps: '{"transferCopy":"F5"}' }, { ...DEFAULT_KEYMAPS, transferCopy: 'Alt+F5', refresh: 'F5' }],
    ['empty refresh', { tarnvale_keymaps: '{"refresh":""}' }, DEFAULT_KEYMAPS],
    ['old settings key, no marker', { tarnvale_keymaps: '{"openKeymap":"Ctrl+,"}' }, DEFAULT_KEYMAPS],
    ['old settings key, marker', { tarnvale_keymaps: '{"openKeymap":"Ctrl+,"}', tarnvale_keymap_ctrl_shift_p_v1: 'true' }, { ...DEFAULT_KEYMAPS, openKeymap: 'Ctrl+,' }],
    ['unknown ids kept', { tarnvale_keymaps: '{"zzz":"F9"}' }, { ...DEFAULT_KEYMAPS, zzz: 'F9' }],
    ['corrupt', { tarnvale_keymaps: '{nope' }, DEFAULT_KEYMAPS],
    ['values that are not text are dropped', { tarnvale_keymaps: '{"navUp":7,"refresh":null,"newFolder":{"k":1},"togglePane":"F9"}' }, { ...DEFAULT_KEYMAPS, togglePane: 'F9' }],
  ])('%s', (_n, stored, want) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = memStorage(stored as Record<string, string>)
    expect(loadKeymaps(s)).toEqual(want)
    expect(s.map.get('tarnvale_keymap_ctrl_shift_p_v1')).toBe('true')
    expect(s.map.get('tarnvale_keymaps')).toBe((stored as any).tarnvale_keymaps)
    // Whatever was stored, every key press can be matched without throwing.
    const map = loadKeymaps(memStorage(stored as Record<string, string>))
    expect(() => findKeymapAction(ev('x', { ctrlKey: true }), map)).not.toThrow()
  })
})

describe('listeners, scheme, text targets', () => {
  it('a throwing listener does not stop the others', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: string[] = []
    const a = addKeymapListener(() => { throw new Error('x') })
    const b = addKeymapListener((x) => seen.push(x))
    notifyKeymapListeners('toggleView')
    a(); b()
    notifyKeymapListeners('toggleView')
    expect(seen).toEqual(['toggleView'])
    expect(console.error).toHaveBeenCalledWith('Error in keymap listener:', expect.any(Error))
  })

  it('current scheme', () => {
    expect(currentKeymapScheme({ ...KEYMAP_PRESETS[2]!.keymaps })).toBe('function')
    expect(currentKeymapScheme({ ...DEFAULT_KEYMAPS })).toBe('default')
    expect(currentKeymapScheme({ ...DEFAULT_KEYMAPS, refresh: 'F9' })).toBe('custom')
  })

  it('text-entry targets', () => {
    document.body.innerHTML = `<input id="t"><input id="c" type="checkbox"><textarea id="ta"></textarea>
      <div class="xterm"><textarea id="xt" class="xterm-helper-textarea"></textarea><input id="inTerm"></div>
      <div contenteditable="true"><span id="ce">x</span></div><div class="cm-editor"><div id="cm"></div></div><button id="b"></button>`
    const $ = (id: string) => document.getElementById(id)
    expect([$('t'), $('c'), $('ta'), $('xt'), $('inTerm'), $('ce'), $('cm'), $('b'), null].map(isTextEntryTarget))
      .toEqual([true, false, true, false, false, true, true, false, false])
  })
})
