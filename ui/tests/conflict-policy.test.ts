import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { isInsideFolders, mapConflictAnswer, newConflictBatch, skipsConflictCheck, useConflictPolicy } from '~/composables/useConflictPolicy'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

let shell: ReturnType<typeof installFakeShell>
let existing: Set<string>
let failing: Set<string>
beforeEach(() => {
  existing = new Set()
  failing = new Set()
  shell = installFakeShell({
    sftp_check_conflict: ({ path }) => {
      if (failing.has(path)) throw 'Permission denied'
      return { exists: existing.has(path), size: 5, modified: 7 }
    },
  })
})
afterEach(() => removeFakeShell())

const ask = (p: ReturnType<typeof useConflictPolicy>, name: string, batch = newConflictBatch()) =>
  p.determineConflictAction({ direction: 'download', fileName: name, source: { size: 1, modified: 2, path: `/r/${name}` }, destinationPath: `/l/${name}`, batch })

describe('conflict policy', () => {
  it('maps answers and the brand-new folder rule', () => {
    expect([
      mapConflictAnswer('overwrite-all'), mapConflictAnswer('skip-all'), mapConflictAnswer('skip'), mapConflictAnswer('overwrite'), mapConflictAnswer('whatever'),
    ]).toEqual([
      { action: 'overwrite', override: 'overwrite' }, { action: 'skip', override: 'skip' }, { action: 'skip' }, { action: 'overwrite' }, { action: 'overwrite' },
    ])
    const cases: Array<[string, boolean]> = [['/d/new', true], ['/d/new/x', true], ['/d/new\\x', true], ['/d/newer/x', false], ['/d/other', false]]
    for (const [path, inside] of cases) expect(isInsideFolders(path, ['/d/new']), path).toBe(inside)
    expect(skipsConflictCheck('/x', [], 'ask', { override: 'overwrite' })).toBe(true)
    expect(skipsConflictCheck('/x', [], 'skip', {})).toBe(false)
  })

  it('makes no check under "overwrite"; transfers a missing file under "skip"', async () => {
    const p = useConflictPolicy()
    p.conflictPolicy.value = 'overwrite'
    expect(await ask(p, 'a')).toBe('overwrite')
    expect(shell.calls).toHaveLength(0)
    p.conflictPolicy.value = 'skip'
    expect(await ask(p, 'a')).toBe('overwrite')
    existing.add('/l/a')
    expect(await ask(p, 'a')).toBe('skip')
    expect(shell.calls[0]!.args).toEqual({ sessionId: null, path: '/l/a', isRemote: false })
  })

  it('five parallel conflicts of a batch show one dialog at a time; "Overwrite All" answers the other four', async () => {
    const p = useConflictPolicy()
    const batch = newConflictBatch()
    const names = ['a', 'b', 'c', 'd', 'e']
    names.forEach((n) => existing.add(`/l/${n}`))
    const answers = names.map((n) => ask(p, n, batch))
    await flush()
    expect(p.activeConflictDialog.value?.fileName).toBe('a')
    expect(p.activeConflictDialog.value?.destination).toEqual({ size: 5, modified: 7, path: '/l/a' })
    p.resolveConflict('overwrite-all')
    expect(await Promise.all(answers)).toEqual(['overwrite', 'overwrite', 'overwrite', 'overwrite', 'overwrite'])
    expect(p.activeConflictDialog.value).toBeNull()
    // The answer does not outlive its batch.
    const next = ask(p, 'a')
    await flush()
    expect(p.activeConflictDialog.value?.fileName).toBe('a')
    p.resolveConflict('skip')
    expect(await next).toBe('skip')
  })

  it('two batches alternate in request order and "Skip All" stays in its batch, also after a policy change', async () => {
    const p = useConflictPolicy()
    const b1 = newConflictBatch()
    const b2 = newConflictBatch()
    ;['x1', 'y1', 'x2', 'y2'].forEach((n) => existing.add(`/l/${n}`))
    const x1 = ask(p, 'x1', b1)
    const y1 = ask(p, 'y1', b2)
    const x2 = ask(p, 'x2', b1)
    const y2 = ask(p, 'y2', b2)
    await flush()
    expect(p.activeConflictDialog.value?.fileName).toBe('x1')
    p.resolveConflict('skip-all')
    await flush()
    expect(p.activeConflictDialog.value?.fileName).toBe('y1')
    p.resolveConflict('overwrite')
    await flush()
    // x2 was settled by "Skip All" while it waited.
    expect(p.activeConflictDialog.value?.fileName).toBe('y2')
    p.resolveConflict('skip')
    expect(await Promise.all([x1, y1, x2, y2])).toEqual(['skip', 'overwrite', 'skip', 'skip'])
    p.conflictPolicy.value = 'overwrite'
    expect(await ask(p, 'x1', b1)).toBe('skip')
  })

  it('a failed existence check asks (or skips under "skip"), never overwrites unseen', async () => {
    const p = useConflictPolicy()
    failing.add('/l/a')
    const answer = ask(p, 'a')
    await flush()
    expect(p.activeConflictDialog.value?.checkError).toBe('Permission denied')
    p.resolveConflict('skip')
    expect(await answer).toBe('skip')
    p.conflictPolicy.value = 'skip'
    expect(await ask(p, 'a')).toBe('skip')
    // A batch "Overwrite All" was the user's own answer for the rest of the batch.
    expect(await ask(p, 'a', { override: 'overwrite' })).toBe('overwrite')
  })
})
