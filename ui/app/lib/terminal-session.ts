// Data paths of one terminal view: shell output into the emulator (one write in
// flight), keystrokes to the shell (one send in flight), PTY size reports, exit.
// The emulator, the bridge and the frame scheduler are injected so this runs without a window.
import * as realBridge from '~/lib/bridge'
import type { BridgeEvent, UnlistenFn } from '~/lib/bridge'

export const EXIT_NOTICE = '\r\n\x1b[31m[Session disconnected by remote host]\x1b[0m\r\n'
const MOUSE_MOTION_ONLY = /^(?:\x1b\[<35;\d+;\d+[Mm])+$/

/** Raw output as bytes: typed arrays and buffers by view, number arrays copied, text UTF-8 encoded. */
export function normalizeChunk(raw: unknown): Uint8Array | null {
  let out: Uint8Array | null = null
  if (raw instanceof Uint8Array) out = raw
  else if (raw instanceof ArrayBuffer) out = new Uint8Array(raw)
  else if (ArrayBuffer.isView(raw)) out = new Uint8Array(raw.buffer, raw.byteOffset, raw.byteLength)
  else if (Array.isArray(raw)) out = Uint8Array.from(raw as number[])
  else if (typeof raw === 'string' && raw.length > 0) out = new TextEncoder().encode(raw)
  return out && out.length > 0 ? out : null
}

export function isMouseMotionOnly(text: string): boolean {
  return MOUSE_MOTION_ONLY.test(text)
}

/** Output queue: at most one emulator write outstanding; what arrives meanwhile is merged. */
export class OutputQueue {
  private writing = false
  private waiting: Uint8Array[] = []
  private total = 0
  private disposed = false

  constructor(private readonly write: (data: Uint8Array, done: () => void) => void) {}

  push(chunk: Uint8Array): void {
    if (this.disposed) return
    if (!this.writing && this.waiting.length === 0) {
      this.writing = true
      this.write(chunk, () => this.written())
      return
    }
    this.waiting.push(chunk)
    this.total += chunk.length
  }

  private written(): void {
    if (this.disposed || this.waiting.length === 0) {
      this.writing = false
      this.waiting = []
      this.total = 0
      return
    }
    let data: Uint8Array
    if (this.waiting.length === 1) {
      data = this.waiting[0]!
    } else {
      data = new Uint8Array(this.total)
      let at = 0
      for (const c of this.waiting) {
        data.set(c, at)
        at += c.length
      }
    }
    this.waiting = []
    this.total = 0
    this.write(data, () => this.written())
  }

  dispose(): void {
    this.disposed = true
    this.waiting = []
    this.total = 0
  }
}

/** Input coalescing: one send outstanding; overtaken pointer-motion reports are dropped. */
export class InputQueue {
  private sending = false
  private pending = ''

  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly alive: () => boolean,
  ) {}

  input(text: string): void {
    if (!text || !this.alive()) return
    if (!this.sending) {
      this.pending = text
      void this.flush()
      return
    }
    if (this.pending && isMouseMotionOnly(this.pending) && isMouseMotionOnly(text)) this.pending = text
    else this.pending += text
  }

  private async flush(): Promise<void> {
    const data = this.pending
    this.pending = ''
    this.sending = true
    try {
      await this.send(data)
    } catch (err) {
      console.error('Failed to write STDIN to SSH session:', err)
    }
    if (this.pending && this.alive()) void this.flush()
    else this.sending = false
  }

  clear(): void {
    this.pending = ''
  }
}

export interface EmulatorLike {
  cols: number
  rows: number
  write(data: Uint8Array | string, done?: () => void): void
}

export interface BridgeLike {
  invoke: typeof realBridge.invoke
  listen: typeof realBridge.listen
  Channel: new (onmessage?: (data: Uint8Array) => void) => { drop(): void }
}

export interface TerminalSessionOptions {
  sessionId: string
  term: EmulatorLike
  /** Fits the emulator to its element; throws when it cannot. */
  fit: () => void
  /** Whether the element is wider and higher than 0. */
  hasSize: () => boolean
  onResize?: (cols: number, rows: number) => void
  onExit?: () => void
  bridge?: BridgeLike
  requestFrame?: (cb: () => void) => number
  cancelFrame?: (id: number) => void
}

export class TerminalSession {
  readonly sessionId: string
  private readonly term: EmulatorLike
  private readonly bridge: BridgeLike
  private readonly output: OutputQueue
  private readonly inputQueue: InputQueue
  private disposed = false
  private attached = false
  private early: Uint8Array[] = []
  private channel: { drop(): void } | null = null
  private unlistenStdout: UnlistenFn | null = null
  private unlistenExit: UnlistenFn | null = null
  private lastCols = 0
  private lastRows = 0
  private frame: number | null = null

  constructor(private readonly opts: TerminalSessionOptions) {
    this.sessionId = opts.sessionId
    this.term = opts.term
    this.bridge = opts.bridge ?? realBridge
    this.output = new OutputQueue((data, done) => this.term.write(data, done))
    this.inputQueue = new InputQueue(
      (data) => this.bridge.invoke('ssh_write_stdin', { sessionId: this.sessionId, data }),
      () => !this.disposed,
    )
  }

  get isDisposed(): boolean {
    return this.disposed
  }

  /** Attaches the output channel, then follows the exit event, then reports the size once. */
  async start(): Promise<void> {
    await this.attach()
    if (this.disposed) return
    await this.listenExit()
    if (this.disposed) return
    this.fitAndReport()
  }

  private enqueue(raw: unknown): void {
    const chunk = normalizeChunk(raw)
    if (!chunk || this.disposed) return
    if (this.attached) this.output.push(chunk)
    else this.early.push(chunk)
  }

  async attach(): Promise<void> {
    const channel = new this.bridge.Channel((data) => this.enqueue(data))
    this.channel = channel
    let history: unknown
    try {
      history = await this.bridge.invoke('ssh_attach_stdout', { sessionId: this.sessionId, onData: channel })
    } catch (err) {
      if (this.disposed) return
      console.error('Binary stdout channel unavailable, falling back to event stream:', err)
      channel.drop()
      this.channel = null
      this.attached = true
      try {
        const text = await this.bridge.invoke<string>('ssh_get_history', { sessionId: this.sessionId })
        if (typeof text === 'string' && text && !this.disposed) this.term.write(text)
      } catch {
        /* no history */
      }
      if (this.disposed) return
      this.flushEarly()
      const un = await this.bridge.listen<string>(`ssh:stdout:${this.sessionId}`, (e: BridgeEvent<string>) => this.enqueue(e.payload))
      if (this.disposed) un()
      else this.unlistenStdout = un
      return
    }
    if (this.disposed) return
    // History first, then what arrived on the channel before the answer, in order.
    const h = normalizeChunk(history)
    if (h) this.output.push(h)
    this.attached = true
    this.flushEarly()
  }

  private flushEarly(): void {
    const early = this.early
    this.early = []
    for (const c of early) this.output.push(c)
  }

  private async listenExit(): Promise<void> {
    const un = await this.bridge.listen(`ssh:exit:${this.sessionId}`, () => {
      if (this.disposed) return
      this.term.write(EXIT_NOTICE)
      this.opts.onExit?.()
    })
    if (this.disposed) un()
    else this.unlistenExit = un
  }

  input(text: string): void {
    this.inputQueue.input(text)
  }

  binaryInput(text: string): void {
    if (this.disposed || !text) return
    const data = Array.from(text, (ch) => ch.charCodeAt(0) % 256)
    this.bridge
      .invoke('ssh_write_stdin_bytes', { sessionId: this.sessionId, data })
      .catch((err) => console.error('Failed to write binary STDIN to SSH session:', err))
  }

  fitAndReport(): void {
    if (this.disposed || !this.opts.hasSize()) return
    try {
      this.opts.fit()
    } catch {
      return
    }
    const { cols, rows } = this.term
    if (cols <= 10 || rows <= 2) return
    if (cols === this.lastCols && rows === this.lastRows) return
    this.lastCols = cols
    this.lastRows = rows
    this.opts.onResize?.(cols, rows)
    this.bridge
      .invoke('ssh_resize_pty', { sessionId: this.sessionId, cols, rows })
      .catch((err) => console.error('Failed to resize PTY:', err))
  }

  /** One fit-and-report on the next animation frame, however many size changes arrive first. */
  scheduleFit(): void {
    if (this.disposed || this.frame !== null) return
    const raf = this.opts.requestFrame ?? ((cb: () => void) => requestAnimationFrame(cb))
    this.frame = raf(() => {
      this.frame = null
      this.fitAndReport()
    })
  }

  dispose(): void {
    if (this.disposed) return
    this.disposed = true
    this.output.dispose()
    this.inputQueue.clear()
    this.early = []
    if (this.frame !== null) {
      ;(this.opts.cancelFrame ?? ((id: number) => cancelAnimationFrame(id)))(this.frame)
      this.frame = null
    }
    this.unlistenStdout?.()
    this.unlistenExit?.()
    this.unlistenStdout = null
    this.unlistenExit = null
    this.channel?.drop()
    this.channel = null
  }
}
