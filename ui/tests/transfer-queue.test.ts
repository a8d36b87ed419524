import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import {
  CANCELLED_TEXT, clampConcurrency, queuedRow, readMaxTransfers, serverLabel, useTransferQueue, type TransferSpec,
} from '~/composables/useTransferQueue'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

let shell: ReturnType<typeof installFakeShell>
beforeEach(() => {
  localStorage.clear()
  shell = installFakeShell({ sftp_cancel_transfer: () => null, sftp_cancel_all_transfers: () => null, sftp_reset_cancel_transfers: () => null })
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

const spec = (i: number): TransferSpec => ({
  id: `dl-${i}`, name: `f${i}`, direction: 'download', size: 100, localPath: `/l/f${i}`, remotePath: `/r/f${i}`, sessionId: 's1', serverUrl: 'sftp://u@h',
})

describe('queue core', () => {
  it('reads settings and labels servers', () => {
    expect([null, '', '0', 'abc', '4', '25'].map(readMaxTransfers).map(clampConcurrency)).toEqual([3, 3, 3, 3, 4, 10])
    const sessions = [
      { sessionId: 'a', host: 'h', port: 21, username: 'u', protocol: 'sftp' },
      { sessionId: 'b', host: 'h', port: 22, username: 'u', protocol: 'ftp' },
      { sessionId: 'c', host: 'h', port: 2200, username: 'u', protocol: '' },
    ]
    expect(['a', 'b', 'c', 'zz', null].map((id) => serverLabel(sessions, id))).toEqual([
      'sftp://u@h', 'ftp://u@h', 'sftp://u@h:2200', 'sftp://remote', 'sftp://remote',
    ])
    localStorage.setItem('tarnvale_max_transfers', '25')
    localStorage.setItem('tarnvale_auto_remove_successful', 'yes')
    const q = useTransferQueue()
    expect(clampConcurrency(q.maxSimultaneousTransfers.value)).toBe(10)
    expect(q.autoRemoveSuccessful.value).toBe(false)
    q.maxSimultaneousTransfers.value = 5
    q.autoRemoveSuccessful.value = true
    expect([localStorage.getItem('tarnvale_max_transfers'), localStorage.getItem('tarnvale_auto_remove_successful')]).toEqual(['5', 'true'])
  })

  it('5,000 rows scheduled in batches reach the list in order through few replacements; progress repaints once per frame', () => {
    vi.useFakeTimers()
    const frames: Array<() => void> = []
    const q = useTransferQueue({ requestFrame: (cb) => frames.push(cb) })
    let replacements = 0
    let publications = 0
    watch(q.activeTransfers, () => void publications++, { flush: 'sync' })
    let last = q.activeTransfers.value
    watch(q.activeTransfers, (v) => { if (v !== last) replacements++; last = v }, { flush: 'sync' })
    for (let i = 0; i < 5000; i++) {
      q.scheduleNewTransfersFlush(queuedRow(spec(i)))
      if (i % 250 === 249) vi.advanceTimersByTime(50) // 20 batches within one second
    }
    vi.advanceTimersByTime(60)
    expect(q.activeTransfers.value.map((r) => r.transfer_id)).toEqual(Array.from({ length: 5000 }, (_, i) => `dl-${i}`))
    expect(replacements).toBeLessThanOrEqual(20)
    expect(q.totalActiveBytes.value).toBe(500_000)
    publications = 0
    for (let i = 0; i < 1000; i++) {
      q.transferMap.get(`dl-${i % 10}`)!.bytes_transferred += 1
      q.scheduleProgressFlush()
    }
    expect(publications).toBe(0)
    expect(frames).toHaveLength(1)
    frames.shift()!()
    expect(publications).toBe(1)
    expect(q.totalTransferredBytes.value).toBe(1000)
  })

  it('completes, fails and auto-removes rows; a progress error turns a normal return into a failure', () => {
    const q = useTransferQueue({ requestFrame: (cb) => cb() })
    for (const i of [1, 2, 3, 4]) q.addActiveRow(queuedRow(spec(i)))
    q.completeTransferItem('dl-1', 100)
    q.failTransferItem('dl-2', 'Read error')
    q.transferMap.get('dl-3')!.error = 'Skipped (file exists)'
    q.completeTransferItem('dl-3', 100)
    q.autoRemoveSuccessful.value = true
    q.completeTransferItem('dl-4', 100)
    expect(q.activeTransfers.value).toEqual([])
    expect(q.completedTransfers.value.map((r) => [r.transfer_id, r.status, r.bytes_transferred])).toEqual([['dl-1', 'completed', 100]])
    expect(q.failedTransfers.value.map((r) => [r.transfer_id, r.error])).toEqual([['dl-3', 'Skipped (file exists)'], ['dl-2', 'Read error']])
    expect(q.transferMap.has('dl-4')).toBe(false)
  })

  it('a row reported finished more than once, in one frame or in several, or again after a requeue, is listed once', () => {
    const frames: Array<() => void> = []
    const q = useTransferQueue({ requestFrame: (cb) => frames.push(cb) })
    const frame = () => { while (frames.length > 0) frames.shift()!() }
    for (const i of [1, 2, 3, 4]) q.addActiveRow(queuedRow(spec(i)))
    q.failTransferItem('dl-1', 'Read error')
    q.failTransferItem('dl-1', 'Read error')
    q.completeTransferItem('dl-2', 100)
    frame()
    q.failTransferItem('dl-1', 'Connection lost')
    q.completeTransferItem('dl-3', 100)
    frame()
    expect(q.failedTransfers.value.map((r) => [r.transfer_id, r.error])).toEqual([['dl-1', 'Connection lost']])
    expect(q.completedTransfers.value.map((r) => r.transfer_id)).toEqual(['dl-3', 'dl-2'])
    q.reactivateRows([q.transferMap.get('dl-2')!])
    q.completeTransferItem('dl-2', 100)
    q.completeTransferItem('dl-4', 100)
    frame()
    expect(q.completedTransfers.value.map((r) => r.transfer_id)).toEqual(['dl-4', 'dl-2', 'dl-3'])
    expect(q.activeTransfers.value).toEqual([])
  })

  it('cancel one: a pending row never shows; cancel all: every row once, later reports change nothing, the back end is reset', async () => {
    vi.useFakeTimers()
    const q = useTransferQueue({ requestFrame: (cb) => cb() })
    const cleared = vi.fn()
    const q2 = useTransferQueue({ requestFrame: (cb) => cb(), clearFolderProgress: cleared })
    q.scheduleNewTransfersFlush(queuedRow(spec(1)))
    q.cancelTransfer('dl-1')
    vi.advanceTimersByTime(100)
    expect(q.activeTransfers.value).toEqual([])
    expect(q.failedTransfers.value.map((r) => r.error)).toEqual([CANCELLED_TEXT])
    expect(shell.calls.at(-1)).toEqual({ cmd: 'sftp_cancel_transfer', args: { transferId: 'dl-1' } })

    for (const i of [1, 2, 3]) q2.addActiveRow(queuedRow(spec(i)))
    q2.scheduleNewTransfersFlush(queuedRow(spec(4)))
    const woken = vi.fn()
    q2.activeWorkersNotifiers.add(woken)
    q2.pauseQueue()
    const waiting = q2.waitIfQueuePaused()
    await q2.cancelAllTransfers()
    await waiting
    expect(woken).toHaveBeenCalled()
    expect(cleared).toHaveBeenCalled()
    q2.failTransferItem('dl-2', 'Transfer cancelled by user')
    q2.completeTransferItem('dl-3', 100)
    expect(q2.failedTransfers.value.map((r) => r.transfer_id).sort()).toEqual(['dl-1', 'dl-2', 'dl-3', 'dl-4'])
    expect(q2.failedTransfers.value.every((r) => r.error === CANCELLED_TEXT)).toBe(true)
    // New rows are refused while the cancel-all settles, accepted after it.
    q2.scheduleNewTransfersFlush(queuedRow(spec(9)))
    expect(q2.transferMap.has('dl-9')).toBe(false)
    vi.advanceTimersByTime(350)
    expect(q2.isCancellingAll.value).toBe(false)
    expect(shell.calls.map((c) => c.cmd)).toContain('sftp_reset_cancel_transfers')
  })

  it('stop and remove all keeps only other failures and leaves the queue paused', async () => {
    vi.useFakeTimers()
    const q = useTransferQueue({ requestFrame: (cb) => cb() })
    for (const i of [1, 2, 3]) q.addActiveRow(queuedRow(spec(i)))
    q.failTransferItem('dl-1', 'Permission denied')
    q.completeTransferItem('dl-2', 1)
    q.addActiveRow(queuedRow(spec(5)))
    await q.stopAndRemoveAllQueued()
    expect(q.isQueueProcessing.value).toBe(false)
    expect(q.failedTransfers.value.map((r) => r.error)).toEqual(['Permission denied'])
    expect([...q.transferMap.keys()].sort()).toEqual(['dl-1', 'dl-2'])
  })

  it('runs with a concurrency limit, holds workers while paused and releases them on resume', async () => {
    const q = useTransferQueue()
    let running = 0
    let peak = 0
    const done: number[] = []
    const gates: Array<() => void> = []
    const all = q.runWithConcurrency([1, 2, 3, 4, 5, 6, 7], 3, async (n) => {
      await q.waitIfQueuePaused()
      running++
      peak = Math.max(peak, running)
      await new Promise<void>((r) => gates.push(r))
      running--
      done.push(n)
      if (n === 3) throw new Error('one failure does not stop the others')
    })
    await Promise.resolve()
    expect(gates).toHaveLength(3)
    q.pauseQueue()
    gates.splice(0).forEach((g) => g())
    await new Promise((r) => setTimeout(r, 0))
    expect(gates).toHaveLength(0)
    q.toggleProcessQueue()
    for (let i = 0; i < 4; i++) {
      await new Promise((r) => setTimeout(r, 0))
      gates.splice(0).forEach((g) => g())
    }
    await all
    expect(peak).toBe(3)
    expect(done.sort()).toEqual([1, 2, 3, 4, 5, 6, 7])
  })
})
