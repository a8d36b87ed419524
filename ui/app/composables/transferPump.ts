// The pump feeding crawl-found files to the transfer workers, and the runs of small files that
// share one back-end call.
import type { TransferEntry } from './useTransferPipeline'

/** At most this many files, of at most RUN_MAX_BYTES together, share one back-end call. */
export const RUN_MAX_FILES = 32
export const RUN_MAX_BYTES = 4 * 1024 * 1024
/** Files larger than this always run alone (they report their own progress). */
export const RUN_FILE_MAX_BYTES = 512 * 1024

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
  private take(workers: number, joins?: (t: PumpTask) => boolean): PumpTask[] {
    const first = this.queue.shift()
    if (!first) return []
    if (!joins) return [first]
    const share = Math.min(RUN_MAX_FILES, Math.ceil((this.queue.length + 1) / Math.max(1, workers)))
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
    const worker = async () => {
      for (;;) {
        if (stop()) return
        await controls.beforeTask?.()
        if (stop()) return
        const tasks = this.take(workers, controls.runMany ? controls.joins : undefined)
        const task = tasks[0]
        if (task) {
          try {
            if (tasks.length > 1) await controls.runMany!(tasks)
            else await run(task)
          } catch (err) {
            controls.onTaskError?.(task, err)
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
