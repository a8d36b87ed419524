// The pump feeding crawl-found files to the transfer workers, and the runs of small files that
// share one back-end call.
import type { TransferEntry } from './useTransferPipeline'

/**
 * At most this many files, of at most RUN_MAX_BYTES together, share one back-end call. Each call
 * costs its way in and its answer's way back on top of its files; long runs pay that less often.
 */
export const RUN_MAX_FILES = 128
export const RUN_MAX_BYTES = 4 * 1024 * 1024
/** Files larger than this always run alone (they report their own progress). */
export const RUN_FILE_MAX_BYTES = 512 * 1024
/**
 * A run in the queue's tail takes at least this many files (or all that are left), so the last
 * files do not go one shrinking call after another on the same worker; it takes no more than its
 * share over the workers free to take one, so a short folder still runs on all of them.
 */
export const TAIL_MIN_RUN = 6

/** Whether a crawl-found file may share a call with others: no conflict question to ask, and small. */
export function joinsRun(t: PumpTask): boolean {
  const size = Number(t.file.size) || 0
  return t.skipConflictCheck === true && size <= RUN_FILE_MAX_BYTES
}

/** The leading tasks that make one run: each admitted by `joins`, within the count and byte limits. */
export function runOfTasks(tasks: readonly PumpTask[], joins: (t: PumpTask) => boolean = joinsRun): PumpTask[] {
  const out: PumpTask[] = []
  let bytes = 0
  for (const t of tasks) {
    const size = Number(t.file.size) || 0
    if (out.length >= RUN_MAX_FILES || !joins(t) || (out.length > 0 && bytes + size > RUN_MAX_BYTES)) break
    out.push(t)
    bytes += size
  }
  return out
}

export interface PumpTask {
  transferId: string
  file: TransferEntry
  destination: string
  skipConflictCheck?: boolean
}

export class TransferPump {
  queue: PumpTask[] = []
  seen = new Set<string>()
  waiting: Array<() => void> = []
  scanning = true
  constructor(private options: { onEnqueue?: (t: PumpTask) => void; onFinishScanning?: () => void } = {}) {}

  push(task: PumpTask): boolean {
    if (this.seen.has(task.transferId)) return false
    this.seen.add(task.transferId)
    this.queue.push(task)
    this.options.onEnqueue?.(task)
    this.notify()
    return true
  }

  finishScanning() {
    this.scanning = false
    this.options.onFinishScanning?.()
    this.notify()
  }

  notify() {
    const w = this.waiting
    this.waiting = []
    for (const wake of w) wake()
  }

  /**
   * The next task and, when `joins` admits it, the tasks queued behind it that make one run with
   * it (see runOfTasks); a run takes at most its share of the queue, so all workers have work.
   */
  private take(workers: number, free: number, joins?: (t: PumpTask) => boolean): PumpTask[] {
    const first = this.queue.shift()
    if (!first) return []
    if (!joins) return [first]
    const queued = this.queue.length + 1
    const balanced = Math.max(Math.ceil(queued / Math.max(1, workers)), Math.min(queued, TAIL_MIN_RUN))
    const share = Math.min(RUN_MAX_FILES, balanced, Math.ceil(queued / Math.max(1, free)))
    const n = runOfTasks([first, ...this.queue.slice(0, share - 1)], joins).length
    return n > 1 ? [first, ...this.queue.splice(0, n - 1)] : [first]
  }

  async runWorkers(
    count: number,
    run: (t: PumpTask) => Promise<unknown>,
    controls: {
      shouldStop?: () => boolean
      beforeTask?: () => Promise<unknown>
      onTaskError?: (t: PumpTask, e: unknown) => void
      /** Runs of several tasks that `joins` admits go to `runMany` in one piece. */
      joins?: (t: PumpTask) => boolean
      runMany?: (tasks: PumpTask[]) => Promise<unknown>
    } = {},
  ): Promise<void> {
    const stop = () => controls.shouldStop?.() ?? false
    let busy = 0
    const worker = async () => {
      for (;;) {
        if (stop()) return
        await controls.beforeTask?.()
        if (stop()) return
        const tasks = this.take(workers, workers - busy, controls.runMany ? controls.joins : undefined)
        const task = tasks[0]
        if (task) {
          busy++
          try {
            if (tasks.length > 1) await controls.runMany!(tasks)
            else await run(task)
          } catch (err) {
            controls.onTaskError?.(task, err)
          } finally {
            busy--
          }
        } else if (this.scanning) {
          await new Promise<void>((resolve) => this.waiting.push(resolve))
        } else {
          return
        }
      }
    }
    const workers = Math.max(1, count)
    await Promise.all(Array.from({ length: workers }, worker))
  }
}

/**
 * Gives the page a turn before the next slice of work. A timer, not a posted message: the page
 * runs posted messages ahead of its timers and frames, so a chain of them would hold both.
 */
export function yieldToPage(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0))
}

/** How long one slice of queued records may hold the page before it yields. */
export const FEED_SLICE_MS = 3

/**
 * Records handled in order, in slices of about `sliceMs` with the page's turn between them, so
 * that thousands arriving at once do not hold the page: frames, the queue's timed flush and the
 * workers' next calls come between the slices. The first slice runs at once. Once `stopped`
 * answers true, what is left is dropped.
 */
export class RecordFeed<T> {
  private batches: Array<readonly T[]> = []
  private offset = 0
  private draining = false
  private running: Promise<void> | null = null
  private readonly sliceMs: number
  private readonly clock: () => number
  private readonly pause: () => Promise<void>

  constructor(
    private handle: (record: T) => void,
    private opts: { stopped?: () => boolean; sliceMs?: number; now?: () => number; pause?: () => Promise<void>; afterSlice?: () => void } = {},
  ) {
    this.sliceMs = opts.sliceMs ?? FEED_SLICE_MS
    this.clock = opts.now ?? (() => (typeof performance !== 'undefined' ? performance.now() : Date.now()))
    this.pause = opts.pause ?? yieldToPage
  }

  /** Records waiting for their slice. */
  get pending(): number {
    let n = 0
    for (const b of this.batches) n += b.length
    return n - this.offset
  }

  add(records: readonly T[]): void {
    if (records.length === 0) return
    this.batches.push(records)
    if (this.draining) return
    this.draining = true
    const run = this.drain()
    if (this.draining) this.running = run
  }

  /** Resolves once every record added so far was handled (or dropped by a stop). */
  async idle(): Promise<void> {
    while (this.draining && this.running) await this.running
  }

  private async drain(): Promise<void> {
    for (;;) {
      const start = this.clock()
      let n = 0
      while (this.batches.length > 0) {
        if (this.opts.stopped?.()) {
          this.batches = []
          this.offset = 0
          break
        }
        const batch = this.batches[0]!
        const record = batch[this.offset++]!
        if (this.offset >= batch.length) {
          this.batches.shift()
          this.offset = 0
        }
        try {
          this.handle(record)
        } catch (err) {
          console.error('A queued record could not be handled:', err)
        }
        if ((++n & 15) === 0 && this.clock() - start >= this.sliceMs) break
      }
      this.opts.afterSlice?.()
      // Cleared in the same turn as the last record: a batch added after it starts a new drain.
      if (this.batches.length === 0) {
        this.draining = false
        this.running = null
        return
      }
      await this.pause()
    }
  }
}
