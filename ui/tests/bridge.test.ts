import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  Channel,
  NOT_IN_PROGRAM,
  errorText,
  getCurrentWindow,
  getVersion,
  invoke,
  listen,
  type TarnvaleIpc,
} from '~/lib/bridge'

type Win = { __TARNVALE_IPC__?: TarnvaleIpc }

function fakeShell() {
  const listeners = new Map<number, { event: string; cb: (p: unknown) => void }>()
  const channels = new Map<number, (d: Uint8Array) => void>()
  let next = 1
  const shell = {
    invoke: vi.fn(async (_cmd: string, _args: Record<string, unknown>) => 'ok' as unknown),
    listen: vi.fn((event: string, cb: (p: unknown) => void) => {
      listeners.set(next, { event, cb })
      return next++
    }),
    unlisten: vi.fn((id: number) => void listeners.delete(id)),
    createChannel: vi.fn((cb: (d: Uint8Array) => void) => {
      channels.set(next, cb)
      return next++
    }),
    dropChannel: vi.fn((id: number) => void channels.delete(id)),
    window: vi.fn(async (_op: string, _arg?: string) => true as unknown),
    appVersion: vi.fn(() => '1.0.5'),
  }
  const emit = (event: string, payload: unknown) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.cb(payload)
  }
  const send = (id: number, data: Uint8Array) => channels.get(id)?.(data)
  ;(window as unknown as Win).__TARNVALE_IPC__ = shell
  return { shell, emit, send, listeners }
}

afterEach(() => {
  delete (window as unknown as Win).__TARNVALE_IPC__
})

describe('outside the program', () => {
  it.each([
    ['invoke', () => invoke('get_system_fonts')],
    ['getVersion', () => getVersion()],
    ['isMaximized', () => getCurrentWindow().isMaximized()],
    ['startResizeDragging', () => getCurrentWindow().startResizeDragging('North')],
  ])('%s rejects with a clean Error', async (_name, call) => {
    await expect(call()).rejects.toThrow(new Error(NOT_IN_PROGRAM))
  })

  it('listen and window listeners resolve to no-op unlisten functions', async () => {
    const un = await listen('ssh:connect_log', () => {})
    expect(() => un()).not.toThrow()
    const un2 = await getCurrentWindow().onDragDropEvent(() => {})
    expect(() => un2()).not.toThrow()
  })

  it('a Channel can be made and dropped', () => {
    const ch = new Channel()
    expect(ch.toJSON()).toEqual({ __channel: -1 })
    expect(() => ch.drop()).not.toThrow()
  })
})

describe('inside the program', () => {
  it('invoke passes command and camelCase args through, channels become {__channel: id}', async () => {
    const { shell } = fakeShell()
    const ch = new Channel()
    const result = await invoke('ssh_attach_stdout', {
      sessionId: 's1',
      onData: ch,
      nested: { list: [ch, 1], keep: null },
    })
    expect(result).toBe('ok')
    expect(shell.invoke).toHaveBeenCalledWith('ssh_attach_stdout', {
      sessionId: 's1',
      onData: { __channel: ch.id },
      nested: { list: [{ __channel: ch.id }, 1], keep: null },
    })
    expect(JSON.parse(JSON.stringify({ c: ch }))).toEqual({ c: { __channel: ch.id } })
  })

  it('raw-byte answers and plain-string rejections pass through unchanged', async () => {
    const { shell } = fakeShell()
    const bytes = new Uint8Array([1, 2, 3])
    shell.invoke.mockResolvedValueOnce(bytes)
    await expect(invoke('ssh_attach_stdout', {})).resolves.toBe(bytes)
    shell.invoke.mockRejectedValueOnce("Session 'x' not found")
    const err = await invoke('ssh_disconnect', { sessionId: 'x' }).catch((e) => e)
    expect(err).toBe("Session 'x' not found")
    expect(errorText(err)).toBe("Session 'x' not found")
    shell.invoke.mockImplementationOnce(() => {
      throw new Error('bridge broke')
    })
    await expect(invoke('x')).rejects.toThrow('bridge broke')
  })

  it('channel messages reach onmessage until dropped', () => {
    const { shell, send } = fakeShell()
    const got: number[][] = []
    const ch = new Channel((d) => got.push([...d]))
    send(ch.id, new Uint8Array([104, 105]))
    ch.drop()
    ch.drop()
    send(ch.id, new Uint8Array([1]))
    expect(got).toEqual([[104, 105]])
    expect(shell.dropChannel).toHaveBeenCalledTimes(1)
  })

  it('listen delivers {event, payload} and unlisten stops it once', async () => {
    const { shell, emit } = fakeShell()
    const seen: unknown[] = []
    const un = await listen('ssh:exit:s1', (e) => seen.push(e))
    emit('ssh:exit:s1', null)
    un()
    un()
    emit('ssh:exit:s1', null)
    expect(seen).toEqual([{ event: 'ssh:exit:s1', payload: null }])
    expect(shell.unlisten).toHaveBeenCalledTimes(1)
  })

  it('window operations map onto the shell ops; drag events are normalised', async () => {
    const { shell, emit } = fakeShell()
    const w = getCurrentWindow()
    await expect(w.isMaximized()).resolves.toBe(true)
    await w.startResizeDragging('SouthEast')
    await w.toggleMaximize()
    expect(shell.window.mock.calls).toEqual([['isMaximized', undefined], ['startResizeDragging', 'SouthEast'], ['toggleMaximize', undefined]])
    await expect(getVersion()).resolves.toBe('1.0.5')

    const drops: unknown[] = []
    const un = await w.onDragDropEvent((e) => drops.push(e.payload))
    emit('window:drag-drop', { paths: ['/tmp/a'], position: { x: 3, y: 4 } })
    emit('window:drag-leave', {})
    un()
    emit('window:drag-enter', { paths: [] })
    expect(drops).toEqual([
      { type: 'drop', paths: ['/tmp/a'], position: { x: 3, y: 4 } },
      { type: 'leave', paths: [], position: { x: 0, y: 0 } },
    ])
    const sizes: unknown[] = []
    await w.onResized((e) => sizes.push(e.payload))
    emit('window:resized', { width: 10, height: 20 })
    expect(sizes).toEqual([{ width: 10, height: 20 }])
  })
})
