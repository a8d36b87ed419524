import { afterEach, describe, expect, it, vi } from 'vitest'
import { DEFAULT_KEYMAPS } from '~/lib/keymaps'
import { createTerminalKeyHandler } from '~/lib/terminal-keys'
import { EXIT_NOTICE, InputQueue, OutputQueue, TerminalSession, isMouseMotionOnly, normalizeChunk } from '~/lib/terminal-session'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

const bytes = (s: string) => new TextEncoder().encode(s)
const text = (b: Uint8Array | string) => (typeof b === 'string' ? b : new TextDecoder().decode(b))

// An emulator whose writes complete only when the test says so.
function fakeEmulator(cols = 80, rows = 24) {
  const writes: Array<{ data: Uint8Array | string; done?: () => void }> = []
  return {
    cols, rows, writes,
    write(data: Uint8Array | string, done?: () => void) { writes.push({ data, done }) },
    complete() { const w = writes.find((x) => x.done && !(x as any).completed); if (w) { (w as any).completed = true; w.done!() } },
    shown() { return writes.map((w) => text(w.data)).join('') },
  }
}

afterEach(removeFakeShell)

describe('chunks', () => {
  it.each([
    [new Uint8Array([1, 2]), [1, 2]],
    [new Uint8Array([1, 2, 3]).buffer, [1, 2, 3]],
    [new Uint16Array([0x0201]), [1, 2]],
    [[104, 105], [104, 105]],
    ['hé', [104, 0xc3, 0xa9]],
    ['', null], [new Uint8Array(0), null], [null, null], [42, null], [[], null],
  ])('normalize %o', (raw, want) => {
    const out = normalizeChunk(raw)
    expect(out ? [...out] : null).toEqual(want)
  })

  it.each([
    ['\x1b[<35;10;5M', true], ['\x1b[<35;10;5M\x1b[<35;11;5m', true], ['\x1b[<0;10;5M', false], ['a', false], ['', false],
  ])('mouse motion only %j → %s', (t, want) => expect(isMouseMotionOnly(t)).toBe(want))
})

describe('output queue', () => {
  it('one write in flight; three waiting chunks become one write of their combined length', () => {
    const emu = fakeEmulator()
    const q = new OutputQueue((d, done) => emu.write(d, done))
    q.push(bytes('a'))
    q.push(bytes('bb'))
    const single = bytes('c')
    emu.complete()
    expect(emu.writes.map((w) => text(w.data))).toEqual(['a', 'bb'])
    q.push(single)
    emu.complete()
    expect(emu.writes[2]!.data).toBe(single)
    q.push(bytes('1')); q.push(bytes('22')); q.push(bytes('333'))
    emu.complete()
    expect(emu.writes.map((w) => text(w.data))).toEqual(['a', 'bb', 'c', '122333'])
    emu.complete()
    q.push(bytes('z'))
    expect(emu.writes).toHaveLength(5)
    q.dispose()
    q.push(bytes('late'))
    emu.complete()
    expect(emu.writes).toHaveLength(5)
  })
})

describe('input queue', () => {
  it('coalesces while a send is outstanding and replaces overtaken motion reports', async () => {
    const sent: string[] = []
    let release: () => void = () => {}
    const q = new InputQueue((d) => { sent.push(d); return new Promise<void>((r) => (release = r)) }, () => true)
    q.input('x')
    q.input('l'); q.input('s'); q.input('\r')
    release(); await flush()
    expect(sent).toEqual(['x', 'ls\r'])
    q.input('\x1b[<35;1;1M'); q.input('\x1b[<35;2;1M'); q.input('\x1b[<35;3;1M')
    release(); await flush()
    expect(sent[2]).toBe('\x1b[<35;3;1M')
    q.input('\x1b[<35;4;1M'); q.input('\x1b[<0;4;1M'); q.input('\x1b[<35;5;1M')
    release(); await flush()
    expect(sent[3]).toBe('\x1b[<35;4;1M\x1b[<0;4;1M\x1b[<35;5;1M')
    q.input('')
    release(); await flush()
    expect(sent).toHaveLength(4)
  })

  it('a failed send is logged and the next input still goes out', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const sent: string[] = []
    const q = new InputQueue(async (d) => { sent.push(d); if (d === 'a') throw 'broken' }, () => true)
    q.input('a'); await flush()
    q.input('b'); await flush()
    expect(sent).toEqual(['a', 'b'])
    expect(console.error).toHaveBeenCalledWith('Failed to write STDIN to SSH session:', 'broken')
  })
})

function session(handlers: Record<string, any>, emu = fakeEmulator(), extra: Partial<ConstructorParameters<typeof TerminalSession>[0]> = {}) {
  const fake = installFakeShell(handlers)
  const resizes: Array<[number, number]> = []
  const s = new TerminalSession({ sessionId: 'S', term: emu, fit: () => {}, hasSize: () => true, onResize: (c, r) => resizes.push([c, r]), ...extra })
  return { fake, s, emu, resizes }
}

describe('terminal session', () => {
  it('history, then early chunks in arrival order, then live output; exit shows the notice', async () => {
    let answer!: (v: Uint8Array) => void
    const onExit = vi.fn()
    let channelId = -1
    const { fake, s, emu } = session({
      ssh_attach_stdout: (a: any) => { channelId = a.onData.__channel; return new Promise((r) => (answer = r)) },
      ssh_resize_pty: () => null,
    }, fakeEmulator(), { onExit })
    const started = s.start()
    await flush()
    fake.send(channelId, bytes('E1'))
    fake.send(channelId, bytes('E2'))
    expect(emu.writes).toHaveLength(0)
    answer(bytes('HIST'))
    await started
    emu.complete(); emu.complete()
    fake.send(channelId, bytes('L1'))
    emu.complete()
    expect(emu.shown()).toBe('HISTE1E2L1')
    fake.emit('ssh:exit:S', null)
    expect(emu.shown().endsWith(EXIT_NOTICE)).toBe(true)
    expect(EXIT_NOTICE).toBe('\r\n\x1b[31m[Session disconnected by remote host]\x1b[0m\r\n')
    expect(onExit).toHaveBeenCalledOnce()
    s.dispose()
    expect(fake.listenerCount('ssh:exit:S')).toBe(0)
    expect(fake.shell.dropChannel).toHaveBeenCalledWith(channelId)
  })

  it('without the byte channel: history text, then events', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { fake, s, emu } = session({
      ssh_attach_stdout: () => Promise.reject('no channels'),
      ssh_get_history: () => 'old text',
      ssh_resize_pty: () => null,
    })
    await s.start()
    fake.emit('ssh:stdout:S', 'live')
    expect(emu.shown()).toBe('old textlive')
    expect(console.error).toHaveBeenCalledWith('Binary stdout channel unavailable, falling back to event stream:', 'no channels')
    s.dispose()
    expect(fake.listenerCount('ssh:stdout:S')).toBe(0)
  })

  it('resize: reported once per size, never for ≤10 columns or ≤2 rows, at most once per frame', async () => {
    const emu = fakeEmulator(100, 30)
    const frames: Array<() => void> = []
    const { fake, s, resizes } = session({ ssh_attach_stdout: () => new Uint8Array(), ssh_resize_pty: () => null }, emu, {
      requestFrame: (cb) => frames.push(cb),
    })
    await s.start()
    s.fitAndReport()
    emu.cols = 10
    s.fitAndReport()
    emu.cols = 50; emu.rows = 2
    s.fitAndReport()
    emu.rows = 20
    s.scheduleFit(); s.scheduleFit(); s.scheduleFit()
    expect(frames).toHaveLength(1)
    frames[0]!()
    expect(resizes).toEqual([[100, 30], [50, 20]])
    expect(fake.calls.filter((c) => c.cmd === 'ssh_resize_pty').map((c) => c.args)).toEqual([
      { sessionId: 'S', cols: 100, rows: 30 }, { sessionId: 'S', cols: 50, rows: 20 },
    ])
  })

  it('a failing fit or an element without size skips the report', async () => {
    let sized = false
    const { s, resizes } = session({ ssh_attach_stdout: () => null }, fakeEmulator(), {
      fit: () => { throw new Error('not open') }, hasSize: () => sized,
    })
    await s.start()
    sized = true
    s.fitAndReport()
    expect(resizes).toEqual([])
  })

  it('binary input becomes byte values modulo 256', async () => {
    const { fake, s } = session({ ssh_attach_stdout: () => null, ssh_write_stdin_bytes: () => null })
    s.binaryInput('\x1b\u0180A')
    await flush()
    expect(fake.calls.at(-1)).toEqual({ cmd: 'ssh_write_stdin_bytes', args: { sessionId: 'S', data: [27, 0x80, 65] } })
  })

  it('dispose during attach gives up cleanly', async () => {
    let answer!: (v: unknown) => void
    let channelId = -1
    const { fake, s, emu } = session({
      ssh_attach_stdout: (a: any) => { channelId = a.onData.__channel; return new Promise((r) => (answer = r)) },
    })
    const p = s.start()
    await flush()
    s.dispose()
    answer(bytes('x'))
    await p
    // Output that still arrives on the dropped channel is not written.
    fake.send(channelId, bytes('late'))
    expect(emu.writes).toHaveLength(0)
    expect(fake.listenerCount('ssh:exit:S')).toBe(0)
    expect(fake.shell.dropChannel).toHaveBeenCalledWith(channelId)
  })
})

describe('terminal keys', () => {
  const key = (k: string, o: Partial<KeyboardEvent> = {}) =>
    ({ type: 'keydown', key: k, code: '', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, keyCode: 0, preventDefault: vi.fn(), stopPropagation: vi.fn(), ...o }) as any

  function handler() {
    const calls: string[] = []
    const h = createTerminalKeyHandler({
      keymaps: () => ({ ...DEFAULT_KEYMAPS }),
      zoomIn: () => calls.push('zoomIn'), zoomOut: () => calls.push('zoomOut'), resetZoom: () => calls.push('reset'),
      copySelection: () => calls.push('copy'), paste: () => calls.push('paste'), raiseAction: (a) => calls.push(`action:${a}`),
    })
    return { h, calls }
  }

  it.each([
    [key('C', { ctrlKey: true, shiftKey: true, code: 'KeyC' }), false, ['copy']],
    [key('c', { ctrlKey: true, code: 'KeyC' }), true, []],
    [key('c', { metaKey: true }), false, ['copy']],
    [key('V', { ctrlKey: true, shiftKey: true }), false, ['paste']],
    [key('V', { ctrlKey: true, shiftKey: true, type: 'keyup' }), false, []],
    [key('=', { ctrlKey: true }), false, ['zoomIn']],
    [key('_', { ctrlKey: true, shiftKey: true }), false, ['zoomOut']],
    [key('0', { ctrlKey: true }), false, ['reset']],
    [key(')', { ctrlKey: true, shiftKey: true, code: 'Digit0' }), true, []],
    [key('Tab'), true, []],
    [key('Tab', { ctrlKey: true }), false, ['action:nextSession']],
    [key('Backspace'), true, []],
    [key('1', { altKey: true, code: 'Digit1' }), false, ['action:switchToTerminal']],
    [key('F5'), true, []],
    [key('x'), true, []],
  ])('%o → emulator %s, %o', (e, want, calls) => {
    const t = handler()
    expect(t.h(e)).toBe(want)
    expect(t.calls).toEqual(calls)
  })
})
