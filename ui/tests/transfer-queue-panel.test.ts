import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SftpConflictModal from '~/components/Sftp/Modals/SftpConflictModal.vue'
import SftpFileExistsModal from '~/components/Sftp/Modals/SftpFileExistsModal.vue'
import SftpTransferQueue from '~/components/Sftp/Queue/SftpTransferQueue.vue'
import { queuedRow, type TransferQueueItem } from '~/composables/useTransferQueue'
import {
  clampDrawerHeight, exportQueueText, failedTabIsAmber, formatSpeed, groupQueue, groupRows, GROUP_ROW_HEIGHT, isInProgress, leftText, parseDrawerHeight,
  PROGRESS_ROW_HEIGHT, queueLayout, ROW_HEIGHT, rowOffsets, visibleWindow,
} from '~/lib/transfer-queue-view'
import { useSftpStore } from '~/stores/sftp'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

beforeEach(() => {
  localStorage.clear()
  installFakeShell({ get_system_fonts: () => [], sftp_cancel_transfer: () => null, sftp_cancel_all_transfers: () => null, sftp_reset_cancel_transfers: () => null, exit_app: () => null })
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

const row = (i: number, over: Partial<TransferQueueItem> = {}): TransferQueueItem => ({
  ...queuedRow({ id: `dl-${i}`, name: `f${i}`, direction: 'download', size: 2048, localPath: `/l/f${i}`, remotePath: `/r/f${i}`, sessionId: 's1', serverUrl: i % 2 ? 'sftp://u@a' : 'sftp://u@b' }),
  ...over,
})

describe('queue panel helpers', () => {
  it('exports a tab as text with the documented lines', () => {
    const rows = [
      row(1, { error: 'Cancelled by user', is_complete: true }),
      row(2, { error: 'Skipped (file exists)', is_complete: true, server_url: '' }),
      row(3, { is_complete: true, priority: 'High', local_path: '' }),
      row(4),
    ]
    expect(exportQueueText('failed', rows, new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe(
      [
        'Tarnvale Transfer Queue Export - Tab: failed - Date: 2026-01-02T03:04:05.000Z',
        '-'.repeat(80),
        'Server | Direction | Local File | Remote File | Size | Priority | Status/Error',
        'sftp://u@a | download | /l/f1 | /r/f1 | 2048 | Normal | Cancelled by user',
        'sftp://remote | download | /l/f2 | /r/f2 | 2048 | Normal | Skipped (file exists)',
        'sftp://u@a | download | - | /r/f3 | 2048 | High | Complete',
        'sftp://u@b | download | /l/f4 | /r/f4 | 2048 | Normal | Queued',
      ].join('\n'),
    )
  })

  it('texts, heights and the drawn window', () => {
    expect([0, 512, 2048, 5 * 1024 ** 2, 3 * 1024 ** 3].map(formatSpeed)).toEqual(['0.0 B/s', '512 B/s', '2.0 KiB/s', '5.0 MiB/s', '3.00 GiB/s'])
    expect([leftText(row(1, { bytes_transferred: 0 })), leftText(row(1, { speed_bytes_per_sec: 1000, bytes_transferred: 48 })), leftText(row(1, { total_bytes: 0 }))]).toEqual(['--:--:-- left', '00:00:02 left', '00:00:00 left'])
    expect([null, '50', '79', '80', '200.5', 'abc', '300'].map(parseDrawerHeight)).toEqual([180, 180, 180, 80, 180, 180, 300])
    expect([clampDrawerHeight(10, 900), clampDrawerHeight(5000, 900), clampDrawerHeight(5000, 200)]).toEqual([80, 675, 200])
    expect([failedTabIsAmber([row(1, { error: 'Skipped (file exists)' }), row(2, { error: 'Ignored (filter rule: x)' })]), failedTabIsAmber([row(1, { error: 'Skipped (file exists)' }), row(2, { error: 'EOF' })])]).toEqual([true, false])
    const offsets = rowOffsets(Array.from({ length: 10_000 }, () => 25))
    expect(visibleWindow(offsets, 25 * 5000, 250)).toEqual({ start: 4992, end: 5019, top: 4992 * 25, bottom: (10_000 - 5019) * 25 })
    expect(visibleWindow(rowOffsets([]), 0, 250)).toEqual({ start: 0, end: 0, top: 0, bottom: 0 })
  })
})

describe('queue layout', () => {
  // The layout without an object per row must show what grouping every row and summing every
  // height shows: the same rows at the same places, the same window at any scroll position.
  const row = (i: number, server: string, inProgress = false): TransferQueueItem => ({
    ...queuedRow({ id: `t${i}`, name: `f${i}`, direction: 'download', size: 10, localPath: `/l/${i}`, remotePath: `/r/${i}`, sessionId: 's', serverUrl: server }),
    ...(inProgress ? { status: 'transferring' as const } : {}),
  })
  const cases: Array<[string, TransferQueueItem[]]> = [
    ['empty', []],
    ['one server', Array.from({ length: 300 }, (_, i) => row(i, 'sftp://a', i % 97 === 3))],
    ['servers interleaved', Array.from({ length: 120 }, (_, i) => row(i, ['sftp://a', 'ftp://b', 'sftp://c'][i % 7 === 0 ? 1 : i % 5 === 0 ? 2 : 0]!, i === 0 || i === 119))],
    ['a second server after a run of the first', [...Array.from({ length: 40 }, (_, i) => row(i, 'sftp://a')), row(40, 'ftp://b', true), row(41, 'sftp://a')]],
    ['every row in progress', Array.from({ length: 30 }, (_, i) => row(i, 'sftp://a', true))],
  ]
  it.each(cases)('%s: the same rows, places and windows as the rows grouped and summed one by one', (_name, rows) => {
    const label = (r: TransferQueueItem) => r.server_url
    const view = groupRows(rows, label)
    const offsets = rowOffsets(view.map((v) => (v.kind === 'group' ? GROUP_ROW_HEIGHT : isInProgress(v.row) ? PROGRESS_ROW_HEIGHT : ROW_HEIGHT)))
    const layout = queueLayout(groupQueue(rows, label), isInProgress)
    expect(layout.count).toBe(view.length)
    expect(layout.total).toBe(offsets[view.length])
    expect(layout.slice(0, layout.count)).toEqual(view)
    expect(Array.from({ length: view.length + 1 }, (_, i) => layout.offset(i))).toEqual(offsets)
    const total = offsets[view.length]!
    for (const top of [0, 1, 24, 25, 26, 700, total / 2, total - 100, total, total + 500]) {
      for (const height of [0, 250, 1000]) expect(layout.window(top, height)).toEqual(visibleWindow(offsets, top, height))
    }
    // Without the progress heights (the finished tabs) every row is one height.
    const flat = queueLayout(groupQueue(rows, label), null)
    expect(flat.total).toBe(rowOffsets(view.map((v) => (v.kind === 'group' ? GROUP_ROW_HEIGHT : ROW_HEIGHT)))[view.length])
  })

  it('one server keeps the list itself as its group', () => {
    const rows = Array.from({ length: 5 }, (_, i) => row(i, 'sftp://a'))
    const groups = groupQueue(rows, (r) => r.server_url)
    expect(groups).toHaveLength(1)
    expect(groups[0]!.rows).toBe(rows)
  })
})

describe('SftpTransferQueue', () => {
  it('draws a window of a large tab, groups by server, and the failed tab turns red on a real failure', async () => {
    const sftp = useSftpStore()
    const w = mount(SftpTransferQueue, { props: { sessionId: 's1', show: true, tab: 'active' } })
    sftp.activeTransfers = Array.from({ length: 20_000 }, (_, i) => row(i))
    sftp.addFailedRows([row(900_001, { error: 'Skipped (file exists)', is_complete: true, status: 'failed' })])
    await nextTick()
    expect(w.findAll('[data-queue-row]').length).toBeLessThan(40)
    expect(w.find('[data-queue-group]').text()).toBe('sftp://u@b (10,000 items)')
    expect(w.find('[data-queue-tab="active"]').text()).toBe('Queued files (20000)')
    expect(w.find('[data-queue-tab="failed"]').classes()).toContain('text-amber-400')
    const reason = 'Read error during download of /r/f900002: connection reset by peer after 1,048,576 bytes'
    sftp.addFailedRows([row(900_002, { error: reason, is_complete: true, status: 'failed', completed_at: Date.UTC(2026, 0, 2, 3, 4, 5) })])
    await nextTick()
    expect(w.find('[data-queue-tab="failed"]').classes()).toContain('text-red-400')
    // Cut cells show their whole text on hover.
    await w.setProps({ tab: 'failed' })
    const cells = w.find('[data-queue-row]').findAll('[data-queue-cell]')
    const titles = Object.fromEntries(cells.map((c) => [c.attributes('data-queue-cell'), c.attributes('title')]))
    expect(titles).toMatchObject({ reason, local: '/l/f900002', remote: '/r/f900002', time: cells.find((c) => c.attributes('data-queue-cell') === 'time')!.text() })
    expect(titles.time).toMatch(/2026/)
    expect(titles.size).toBeUndefined()
  })

  it('shift-click selects a range of the tab; "Remove selected" of the last rows does not run the completion action', async () => {
    localStorage.setItem('tarnvale_queue_completion_action', 'play_sound')
    const sftp = useSftpStore()
    const w = mount(SftpTransferQueue, { props: { sessionId: 's1', show: true, tab: 'active' } })
    sftp.activeTransfers = [row(0), row(2), row(4)]
    await nextTick()
    await w.find('[data-queue-row="dl-0"]').trigger('click')
    await w.find('[data-queue-row="dl-4"]').trigger('click', { shiftKey: true })
    await w.find('[data-queue-row="dl-2"]').trigger('contextmenu')
    const remove = w.findAll('[data-queue-menu] button').find((b) => b.text().startsWith('Remove selected'))!
    expect(remove.text()).toBe('Remove selected (3)')
    await remove.trigger('click')
    await nextTick()
    expect(sftp.activeTransfers).toEqual([])
    expect(w.emitted('toast')).toBeUndefined()
    // The queue emptying by itself (after the next repaint) does run it.
    await new Promise((r) => setTimeout(r, 50))
    sftp.addActiveRow(row(6))
    await nextTick()
    sftp.completeTransferItem('dl-6', 1)
    await nextTick()
    await new Promise((r) => setTimeout(r, 50))
    await nextTick()
    expect(w.emitted('toast')?.at(-1)?.[0]).toBe('All transfers completed successfully!')
  })

  it('"close" exits about 2 s after the last transfer ends, not while paused', async () => {
    vi.useFakeTimers()
    localStorage.setItem('tarnvale_queue_completion_action', 'close')
    const sftp = useSftpStore()
    mount(SftpTransferQueue, { props: { sessionId: 's1' } })
    sftp.addActiveRow(row(1))
    await nextTick()
    sftp.pauseQueue()
    sftp.completeTransferItem('dl-1', 1)
    await vi.advanceTimersByTimeAsync(3000)
    expect((window as any).__TARNVALE_IPC__.invoke).not.toHaveBeenCalledWith('exit_app', expect.anything())
    sftp.processQueue()
    sftp.addActiveRow(row(2))
    await nextTick()
    sftp.completeTransferItem('dl-2', 1)
    await vi.advanceTimersByTimeAsync(1900)
    expect((window as any).__TARNVALE_IPC__.invoke).not.toHaveBeenCalledWith('exit_app', expect.anything())
    await vi.advanceTimersByTimeAsync(200)
    expect((window as any).__TARNVALE_IPC__.invoke).toHaveBeenCalledWith('exit_app', {})
  })
})

describe('transfer dialogs', () => {
  it('the conflict dialog names the sides of a server-to-server copy and answers with each button', async () => {
    const dialog = { fileName: 'a.bin', direction: 'transfer', source: { size: 1536, modified: 0 }, destination: { size: 0, modified: 0, path: '/x/a.bin' } }
    const w = mount(SftpConflictModal, { props: { show: true, dialog } })
    expect(w.text()).toContain('transferring between servers')
    expect(w.text()).toContain('Source (Source Server)')
    expect(w.text()).toContain('Target (Destination Existing)')
    expect(w.text()).toContain('1.5 KB')
    for (const a of ['skip-all', 'skip', 'overwrite-all', 'overwrite']) await w.find(`[data-answer="${a}"]`).trigger('click')
    expect(w.emitted('resolve')).toEqual([['skip-all'], ['skip'], ['overwrite-all'], ['overwrite']])
  })

  it('the default-action dialog starts on the given policy and saves the choice', async () => {
    const w = mount(SftpFileExistsModal, { props: { show: false, modelValue: 'skip' } })
    await w.setProps({ show: true })
    expect(w.find('[data-choice="skip"]').attributes('aria-checked')).toBe('true')
    await w.find('[data-choice="overwrite"]').trigger('click')
    await w.find('[data-save]').trigger('click')
    expect(w.emitted('save')).toEqual([['overwrite']])
  })
})
