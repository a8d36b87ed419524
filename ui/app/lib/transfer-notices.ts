// The notices that close a batch of work: what arrived, and what failed, was skipped or was
// cancelled on the way.

export interface RunCounts {
  completed: number
  failed: number
  skipped: number
  cancelled: number
}

export const NO_COUNTS: RunCounts = { completed: 0, failed: 0, skipped: 0, cancelled: 0 }

const CANCELLED = 'Cancelled by user'
const SKIPPED = 'Skipped (file exists)'

/** Counts the rows of a run by their end; a row that did not complete and says nothing failed. */
export function countRun(outcome: { failures: readonly { error?: string }[]; completed: readonly unknown[] }): RunCounts {
  const c = { ...NO_COUNTS, completed: outcome.completed.length }
  for (const r of outcome.failures) {
    const e = r.error ?? ''
    if (e === CANCELLED) c.cancelled++
    else if (e === SKIPPED || e.startsWith('Ignored (')) c.skipped++
    else c.failed++
  }
  return c
}

export function addCounts(a: RunCounts, b: Partial<RunCounts>): RunCounts {
  return {
    completed: a.completed + (b.completed ?? 0), failed: a.failed + (b.failed ?? 0),
    skipped: a.skipped + (b.skipped ?? 0), cancelled: a.cancelled + (b.cancelled ?? 0),
  }
}

/**
 * The closing notice: `done` alone when everything arrived, else `done` (or `failedText` when
 * nothing arrived and something failed) followed by the counts. An error when anything failed or
 * was cancelled; skips alone are not.
 */
export function finishedNotice(done: string, failedText: string, c: RunCounts): { message: string; isError: boolean } {
  const total = c.completed + c.failed + c.skipped + c.cancelled
  if (c.failed + c.skipped + c.cancelled === 0) return { message: done, isError: false }
  const parts = [`${c.completed} of ${total} file${total === 1 ? '' : 's'} done`]
  if (c.failed) parts.push(`${c.failed} failed`)
  if (c.skipped) parts.push(`${c.skipped} skipped`)
  if (c.cancelled) parts.push(`${c.cancelled} cancelled`)
  const head = c.completed === 0 && c.failed > 0 ? failedText : done
  return { message: `${head}: ${parts.join(', ')}`, isError: c.failed + c.cancelled > 0 }
}

/** The name of the n-th copy of an entry beside itself: "a - Copy.txt", "a - Copy (2).txt", ... */
export function copyName(name: string, n: number): string {
  const tag = n <= 1 ? ' - Copy' : ` - Copy (${n})`
  const dot = name.lastIndexOf('.')
  return dot < 0 ? name + tag : `${name.slice(0, dot)}${tag}.${name.slice(dot + 1)}`
}
