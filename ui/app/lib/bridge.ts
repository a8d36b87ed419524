// The one module that talks to the program's shell through the object it injects
// into the page. Outside the program every call rejects with NOT_IN_PROGRAM and
// listeners resolve to no-op unlisten functions, so the same build renders in a
// plain browser.

export const NOT_IN_PROGRAM = 'Not running inside Tarnvale'

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest'

export type WindowOp =
  | 'minimize'
  | 'toggleMaximize'
  | 'isMaximized'
  | 'close'
  | 'startDragging'
  | 'startResizeDragging'

/** What the shell injects as window.__TARNVALE_IPC__. */
export interface TarnvaleIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, cb: (payload: unknown) => void): number
  unlisten(id: number): void
  createChannel(cb: (data: Uint8Array) => void): number
  dropChannel(id: number): void
  window(op: WindowOp, arg?: string): Promise<unknown>
  appVersion(): string
}

export type UnlistenFn = () => void

export interface BridgeEvent<T> {
  event: string
  payload: T
}

function ipc(): TarnvaleIpc | undefined {
  if (typeof window === 'undefined') return undefined
  return (window as unknown as { __TARNVALE_IPC__?: TarnvaleIpc }).__TARNVALE_IPC__
}

export function isInProgram(): boolean {
  return ipc() !== undefined
}

function notInProgram(): Promise<never> {
  return Promise.reject(new Error(NOT_IN_PROGRAM))
}

/** The text of a rejection: the shell rejects with plain strings, the bridge itself with Errors. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message)
  return String(err)
}

/** A byte channel created in the page; its id travels inside command arguments. */
export class Channel {
  readonly id: number
  onmessage: (data: Uint8Array) => void = () => {}
  private dropped = false

  constructor(onmessage?: (data: Uint8Array) => void) {
    if (onmessage) this.onmessage = onmessage
    const shell = ipc()
    this.id = shell ? shell.createChannel((data) => this.onmessage(data)) : -1
  }

  /** Stops delivery; further messages on this id are discarded by the shell. */
  drop(): void {
    if (this.dropped) return
    this.dropped = true
    this.onmessage = () => {}
    if (this.id >= 0) ipc()?.dropChannel(this.id)
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id }
  }
}

/** Replaces every Channel inside plain objects and arrays by its wire form. */
export function serializeArgs(value: unknown): unknown {
  if (value instanceof Channel) return value.toJSON()
  if (Array.isArray(value)) return value.map(serializeArgs)
  if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value)) out[k] = serializeArgs(v)
    return out
  }
  return value
}

/** Calls a back-end command; resolves with its JSON result (or Uint8Array for raw bytes). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = ipc()
  if (!shell) return notInProgram()
  try {
    return shell.invoke(cmd, serializeArgs(args) as Record<string, unknown>) as Promise<T>
  } catch (err) {
    return Promise.reject(err)
  }
}

/** Listens to a named event; resolves to the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const shell = ipc()
  if (!shell) return Promise.resolve(() => {})
  try {
    const id = shell.listen(event, (payload) => handler({ event, payload: payload as T }))
    let done = false
    return Promise.resolve(() => {
      if (done) return
      done = true
      shell.unlisten(id)
    })
  } catch (err) {
    return Promise.reject(err)
  }
}

/** Listens once: the listener is removed after the first delivery. */
export async function once<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  let un: UnlistenFn | null = null
  let fired = false
  un = await listen<T>(event, (e) => {
    if (fired) return
    fired = true
    un?.()
    handler(e)
  })
  if (fired) un()
  return un
}

export function getVersion(): Promise<string> {
  const shell = ipc()
  if (!shell) return notInProgram()
  try {
    return Promise.resolve(shell.appVersion())
  } catch (err) {
    return Promise.reject(err)
  }
}

function windowOp<T>(op: WindowOp, arg?: string): Promise<T> {
  const shell = ipc()
  if (!shell) return notInProgram()
  try {
    return shell.window(op, arg) as Promise<T>
  } catch (err) {
    return Promise.reject(err)
  }
}

export interface PhysicalSize {
  width: number
  height: number
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: { x: number; y: number } }
  | { type: 'over'; paths: string[]; position: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave'; paths: string[]; position: { x: number; y: number } }

interface DragPayload {
  paths?: string[]
  position?: { x: number; y: number }
}

const DRAG_EVENTS: Array<[string, DragDropEvent['type']]> = [
  ['window:drag-enter', 'enter'],
  ['window:drag-over', 'over'],
  ['window:drag-drop', 'drop'],
  ['window:drag-leave', 'leave'],
]

export interface AppWindow {
  isMaximized(): Promise<boolean>
  minimize(): Promise<void>
  toggleMaximize(): Promise<void>
  close(): Promise<void>
  startDragging(): Promise<void>
  startResizeDragging(direction: ResizeDirection): Promise<void>
  onResized(handler: (e: BridgeEvent<PhysicalSize>) => void): Promise<UnlistenFn>
  onDragDropEvent(handler: (e: BridgeEvent<DragDropEvent>) => void): Promise<UnlistenFn>
}

const currentWindow: AppWindow = {
  isMaximized: () => windowOp<boolean>('isMaximized').then((v) => v === true),
  minimize: () => windowOp<void>('minimize'),
  toggleMaximize: () => windowOp<void>('toggleMaximize'),
  close: () => windowOp<void>('close'),
  startDragging: () => windowOp<void>('startDragging'),
  startResizeDragging: (direction) => windowOp<void>('startResizeDragging', direction),
  onResized: (handler) => listen<PhysicalSize>('window:resized', handler),
  async onDragDropEvent(handler) {
    const stops = await Promise.all(
      DRAG_EVENTS.map(([name, type]) =>
        listen<DragPayload>(name, (e) =>
          handler({
            event: name,
            payload: {
              type,
              paths: Array.isArray(e.payload?.paths) ? e.payload.paths : [],
              position: e.payload?.position ?? { x: 0, y: 0 },
            },
          }),
        ),
      ),
    )
    return () => stops.forEach((stop) => stop())
  },
}

export function getCurrentWindow(): AppWindow {
  return currentWindow
}
