// A stand-in for the shell's injected object: commands answered by handlers,
// events and channels delivered by the test.
import { vi } from 'vitest'
import type { TarnvaleIpc } from '~/lib/bridge'

export type Handler = (args: any) => unknown | Promise<unknown>

export function installFakeShell(handlers: Record<string, Handler> = {}) {
  const listeners = new Map<number, { event: string; cb: (p: unknown) => void }>()
  const channels = new Map<number, (d: Uint8Array) => void>()
  let next = 1
  const calls: Array<{ cmd: string; args: any }> = []
  const shell: TarnvaleIpc = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args })
      const h = handlers[cmd]
      if (!h) throw `Unknown command: ${cmd}`
      return await h(args)
    }),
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
    window: vi.fn(async () => undefined),
    appVersion: () => '1.0.5',
  }
  ;(window as any).__TARNVALE_IPC__ = shell
  return {
    shell,
    calls,
    handlers,
    emit(event: string, payload: unknown) {
      for (const l of [...listeners.values()]) if (l.event === event) l.cb(payload)
    },
    send(channelId: number, data: Uint8Array) {
      channels.get(channelId)?.(data)
    },
    listenerCount(event: string) {
      return [...listeners.values()].filter((l) => l.event === event).length
    },
    uninstall() {
      delete (window as any).__TARNVALE_IPC__
    },
  }
}

export function removeFakeShell() {
  delete (window as any).__TARNVALE_IPC__
}

/** Resolves after pending promise callbacks have run. */
export const flush = () => new Promise<void>((r) => setTimeout(r, 0))
