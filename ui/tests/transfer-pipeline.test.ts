import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import {
  createIdMaker, isSafeListedName, joinPath, joinsRun, RecordFeed, runOfTasks, RUN_FILE_MAX_BYTES, RUN_MAX_BYTES, RUN_MAX_FILES, TransferPump, type PumpTask,
} from '~/composables/useTransferPipeline'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'
import { deferred, fakeTransferBackend, file, folder, makeMachinery } from './support/transfer-host'

let shell: ReturnType<typeof installFakeShell>
let existing: Set<string>
let backend: ReturnType<typeof fakeTransferBackend>
const settle = async (n = 6) => { for (let i = 0; i < n; i++) await flush() }

beforeEach(() => {
  existing = new Set()
  backend = fakeTransferBackend()
  shell = installFakeShell({
    sftp_check_conflict: ({ path }) => ({ exists: existing.has(path), size: 1, modified: 1 }),
    ...backend.handlers,
    sftp_batch_create_local_dirs: () => null,
    sftp_batch_create_remote_dirs: () => null,
    sftp_get_default_local_path: () => '/home/u',
  })
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})
const cmds = (name: string) => shell.calls.filter((c) => c.cmd === name).map((c) => c.args)
/** Every file handed to the back end for download, alone or in a run, with the call's shared arguments. */
const downloads = () =>
  shell.calls.flatMap((c) =>
    c.cmd === 'sftp_download' ? [c.args] : c.cmd === 'sftp_download_files' ? c.args.files.map((f: object) => ({ ...c.args, files: undefined, ...f })) : [],
  )

describe('transfer pipeline: single files', () => {
  it('mints ids that differ within one millisecond and have the documented shape', () => {
    const make = createIdMaker(() => 1000, () => 0.5)
    const ids = Array.from({ length: 1000 }, () => make('dl'))
    expect(new Set(ids).size).toBe(1000)
    expect(ids[0]).toBe('dl-1000-iiiii-0')
    expect(ids[999]).toMatch(/^dl-1000-[0-9a-z]{5}-999$/)
  })

  it('builds destinations: unsafe listed names, "/" and "." folders, backslashes kept in local names', () => {
    const names: Array<[string, boolean]> = [['a.txt', true], ['..\\..\\x', true], ['a/b', false], ['..', false], ['.', false], ['a\0b', false], ['', false]]
    for (const [n, ok] of names) expect(isSafeListedName(n), JSON.stringify(n)).toBe(ok)
    expect([joinPath('', 'a', true), joinPath('', 'a', false), joinPath('/x', 'a', true)]).toEqual(['/a', 'a', '/x/a'])
  })

  it('downloads, uploads and copies between servers with the documented arguments', async () => {
    const { m } = makeMachinery({ currentRemotePath: () => '', sessionRemotePath: (s) => (s === 's2' ? '/dst/' : undefined) })
    await m.startDownload('s1', file('a\\b.txt', 7), '/home/u/in/')
    await m.startUpload('s1', { ...file('up.txt', 3), path: '/home/u/up.txt' }, '/')
    await m.startUpload('s1', { ...file('dot.txt', 3), path: '/home/u/dot.txt' })
    await m.transferRemoteToRemote('s1', 's2', file('r.bin', 5))
    expect(cmds('sftp_download')[0]).toMatchObject({ sessionId: 's1', remotePath: '/srv/a\\b.txt', localPath: '/home/u/in/a\\b.txt', fileSize: 7, conflictAction: 'overwrite', ftpTransferMode: 'auto' })
    expect(cmds('sftp_upload').map((a) => a.remotePath)).toEqual(['/up.txt', './dot.txt'])
    expect(cmds('sftp_transfer_remote_to_remote')[0]).toMatchObject({ srcSessionId: 's1', destSessionId: 's2', srcPath: '/srv/r.bin', destPath: '/dst/r.bin', conflictAction: 'overwrite' })
    expect(cmds('sftp_check_conflict').map((a) => [a.sessionId, a.isRemote])).toEqual([[null, false], ['s1', true], ['s1', true], ['s2', true]])
    const r2r = m.completedTransfers.value[0]!
    expect([r2r.direction, r2r.session_id, r2r.src_session_id, r2r.server_url, r2r.local_path]).toEqual(['upload', 's2', 's1', 'sftp://v@b.example:2222', '/srv/r.bin'])
    expect(m.completedTransfers.value.every((r) => r.status === 'completed' && r.transfer_id.match(/^(dl|ul|r2r)-\d+-[0-9a-z]{5}-\d+$/))).toBe(true)
  })

  it('refuses an unsafe listed name with a failed row and starts nothing', async () => {
    const { m } = makeMachinery()
    await expect(m.startDownload('s1', file('../etc'.replace('/', '/'), 1, '/srv/x'))).rejects.toThrow(/Refused unsafe file name/)
    await m.startBatchDownload('s1', [file('..'), folder('a/b'), file('ok')], '/home/u')
    expect(cmds('sftp_download').map((a) => a.localPath)).toEqual(['/home/u/ok'])
    expect(cmds('sftp_crawl_remote_paths')).toEqual([])
    expect(m.failedTransfers.value.filter((r) => r.error?.startsWith('Refused unsafe file name'))).toHaveLength(3)
  })

  it('skips an existing file with a "Skipped" row; progress keeps a known size; a reported error fails a normal return', async () => {
    const { m } = makeMachinery()
    m.conflictPolicy.value = 'skip'
    existing.add('/home/u/a')
    await m.startDownload('s1', file('a', 9))
    expect(cmds('sftp_download')).toEqual([])
    expect(m.failedTransfers.value.map((r) => [r.error, r.bytes_transferred])).toEqual([['Skipped (file exists)', 9]])

    backend.state.hold = true
    const p = m.startDownload('s1', file('b', 500))
    await settle()
    const [id, run] = [...backend.running.entries()][0]!
    shell.emit(`sftp:progress:${id}`, { bytes_transferred: 100, total_bytes: 0, speed_bytes_per_sec: 50 })
    const row = m.transferMap.get(id)!
    expect([row.status, row.bytes_transferred, row.total_bytes, m.totalTransferSpeed.value]).toEqual(['transferring', 100, 500, 50])
    shell.emit(`sftp:progress:${id}`, { bytes_transferred: 500, total_bytes: 500, speed_bytes_per_sec: 0, error: 'Skipped (file exists)' })
    run.resolve(null)
    await p
    expect(m.failedTransfers.value[0]).toMatchObject({ transfer_id: id, status: 'failed', error: 'Skipped (file exists)' })
    expect(shell.listenerCount(`sftp:progress:${id}`)).toBe(0)
  })

  it('a failing command leaves a failed row and rejects; a missing session is told as a closed connection', async () => {
    const { m } = makeMachinery()
    shell.handlers.sftp_upload = () => { throw 'Permission denied' }
    await expect(m.startUpload('s1', file('x'), '/srv')).rejects.toThrow('Permission denied')
    shell.handlers.sftp_upload = () => { throw "Session 's1' not found" }
    const closed = 'The connection to sftp://u@a.example is closed; connect to the server again, then requeue'
    await expect(m.startUpload('s1', file('y'), '/srv')).rejects.toThrow(closed)
    expect(m.failedTransfers.value.map((r) => r.error)).toEqual([closed, 'Permission denied'])
  })

  it('requeue reuses rows under fresh ids, asks again under "ask", and "Overwrite All" answers the rest of the requeue', async () => {
    const { m } = makeMachinery()
    for (const n of ['a', 'b', 'c']) await m.startDownload('s1', file(n))
    const before = m.completedTransfers.value.map((r) => r.transfer_id).sort()
    for (const n of ['a', 'b', 'c']) existing.add(`/home/u/${n}`)
    const done = m.requeueAll('successful')
    await settle()
    expect(m.completedTransfers.value).toEqual([])
    expect(m.activeTransfers.value.map((r) => r.status)).toEqual(['queued', 'queued', 'queued'])
    expect(m.activeConflictDialog.value).not.toBeNull()
    m.resolveConflict('overwrite-all')
    await done
    expect(m.activeConflictDialog.value).toBeNull()
    const after = m.completedTransfers.value.map((r) => r.transfer_id)
    expect(after.filter((id) => before.includes(id))).toEqual([])
    expect(m.completedTransfers.value.map((r) => r.file_name).sort()).toEqual(['a', 'b', 'c'])
    expect(cmds('sftp_download')).toHaveLength(6)
    expect([...m.transferMap.keys()].sort()).toEqual([...after].sort())
  })

  it('a stopped folder requeued (one row, then all) runs every row under new ids, each after its old command ended', async () => {
    const { m } = makeMachinery()
    backend.state.hold = true
    const names = ['1', '2', '3', '4', '5']
    shell.handlers.sftp_crawl_remote_paths = () => ({
      files: names.map((n) => ({ remote_path: `/srv/d/${n}`, local_path: `/home/u/d/${n}`, file_name: n, size: 1 })),
      directories: [],
    })
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await settle(10)
    expect(backend.running.size).toBe(3)
    backend.state.windDownLater = true
    m.stopActiveFolderDownload()
    await settle()
    // Only the files handed to the back end (three started, two waiting in their runs) were named to it, in one call.
    expect(cmds('sftp_cancel_transfers').map((a) => a.transferIds.length)).toEqual([5])
    expect(cmds('sftp_cancel_transfer')).toEqual([])
    expect(m.failedTransfers.value.map((r) => r.error)).toEqual(Array(5).fill('Cancelled by user'))
    const stoppedIds = new Set(m.failedTransfers.value.map((r) => r.transfer_id))
    backend.state.hold = false
    // A row whose cancelled command still winds down waits for it before it runs again.
    const one = m.requeueTransfers([m.failedTransfers.value.find((r) => r.file_name === '1')!])
    await settle()
    expect(backend.started).toHaveLength(3)
    backend.windDown()
    await job
    await one
    expect(backend.started).toHaveLength(4)
    await m.requeueAll('failed')
    expect(m.failedTransfers.value.map((r) => [r.file_name, r.error])).toEqual([])
    expect(m.completedTransfers.value.map((r) => r.file_name).sort()).toEqual(names)
    expect(backend.started.filter((id) => stoppedIds.has(id))).toHaveLength(3)
    expect(backend.started).toHaveLength(8)
  })

  it('a requeued row runs on the session that replaced its own; one whose session is gone fails saying so', async () => {
    const { m } = makeMachinery({ resolveSession: (id) => (id === 's1' ? 's3' : null) })
    shell.handlers.sftp_download = () => { throw 'Read error during download: connection lost' }
    await m.startDownload('s1', file('a')).catch(() => undefined)
    await m.startDownload('s2', file('b')).catch(() => undefined)
    shell.handlers.sftp_download = backend.handlers.sftp_download
    const calls = cmds('sftp_download').length
    await m.requeueAll('failed')
    expect(cmds('sftp_download').slice(calls).map((a) => [a.sessionId, a.remotePath])).toEqual([['s3', '/srv/a']])
    expect(m.completedTransfers.value.map((r) => [r.file_name, r.session_id])).toEqual([['a', 's3']])
    expect(m.failedTransfers.value.map((r) => [r.file_name, r.error])).toEqual([
      ['b', 'The connection to sftp://v@b.example:2222 is closed; connect to the server again, then requeue'],
    ])
  })
})

describe('transfer pipeline: folders', () => {
  it('a run takes leading small files needing no conflict question, within the count and byte limits', () => {
    const task = (name: string, size: number, skipConflictCheck = true): PumpTask => ({
      transferId: name, destination: `/d/${name}`, skipConflictCheck, file: { name, path: `/s/${name}`, is_dir: false, size, modified: 0 },
    })
    const many = (n: number, size: number) => Array.from({ length: n }, (_, i) => task(`f${i}`, size))
    const cases: Array<[string, PumpTask[], number]> = [
      ['small files: up to the count limit', many(RUN_MAX_FILES + 5, 10), RUN_MAX_FILES],
      ['up to the byte limit', many(RUN_MAX_FILES, RUN_FILE_MAX_BYTES), RUN_MAX_BYTES / RUN_FILE_MAX_BYTES],
      ['a file to ask about ends the run', [task('a', 1), task('b', 1, false), task('c', 1)], 1],
      ['a large file runs alone', [task('big', RUN_FILE_MAX_BYTES + 1), task('b', 1)], 0],
      ['a large file ends the run', [task('a', 1), task('big', RUN_FILE_MAX_BYTES + 1)], 1],
      ['nothing queued', [], 0],
    ]
    for (const [what, tasks, n] of cases) expect(runOfTasks(tasks).map((t) => t.transferId), what).toEqual(tasks.slice(0, n).map((t) => t.transferId))
    expect(joinsRun(task('x', RUN_FILE_MAX_BYTES))).toBe(true)
  })

  it('small crawl-found files go out in runs shared by the workers; each row ends with its own final event or answer', async () => {
    const { m } = makeMachinery()
    const calls: Array<{ names: string[]; answer: ReturnType<typeof deferred<Array<string | null>>> }> = []
    shell.handlers.sftp_download_files = (args: any) => {
      const answer = deferred<Array<string | null>>()
      calls.push({ names: args.files.map((f: { remotePath: string }) => f.remotePath.split('/').pop()), answer })
      return answer.promise
    }
    const names = Array.from({ length: 9 }, (_, i) => `${i}`)
    shell.handlers.sftp_crawl_remote_paths = () => ({
      files: names.map((n) => ({ remote_path: `/srv/d/${n}`, local_path: `/home/u/d/${n}`, file_name: n, size: 100 })),
      directories: [],
    })
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await settle(10)
    // Three workers, nine files: each run takes its share of what is queued, in crawl order, and
    // the short queue goes out in three calls, one per free worker.
    const run = (first: string) => calls.find((c) => c.names[0] === first)!
    expect(calls.map((c) => c.names).sort()).toEqual([['0', '1', '2'], ['3', '4', '5'], ['6', '7', '8']])
    expect(cmds('sftp_download_files')[0]).toMatchObject({ sessionId: 's1', conflictAction: 'overwrite', ftpTransferMode: 'auto' })
    expect(cmds('sftp_download')).toEqual([])
    const row = (n: string) => [...m.transferMap.values()].find((r) => r.file_name === n)!
    expect([row('0').status, row('1').status]).toEqual(['transferring', 'queued'])
    // A final event ends its row while the call still runs; the next file of the run is the one transferring.
    const id0 = row('0').transfer_id
    shell.emit(`sftp:progress:${id0}`, { transfer_id: id0, bytes_transferred: 100, total_bytes: 100, speed_bytes_per_sec: 0, is_complete: true, error: null })
    await settle()
    expect(m.completedTransfers.value.map((r) => r.file_name)).toEqual(['0'])
    expect(row('1').status).toBe('transferring')
    expect(m.activeFolderDownload.value?.completedFiles).toBe(1)
    // The answer settles the rest: an error text fails only its own row, a missing session reads as a
    // closed connection, a failed call fails each of its rows.
    run('0').answer.resolve([null, 'Read error during download: connection lost', null])
    run('3').answer.resolve([null, "Session 's1' not found", null])
    run('6').answer.reject('Worker thread error: gone')
    await job
    expect(downloads().map((a) => a.remotePath.split('/').pop()).sort()).toEqual(names)
    expect(m.completedTransfers.value.map((r) => r.file_name).sort()).toEqual(['0', '2', '3', '5'])
    expect(m.failedTransfers.value.map((r) => [r.file_name, r.error]).sort()).toEqual([
      ['1', 'Read error during download: connection lost'],
      ['4', 'The connection to sftp://u@a.example is closed; connect to the server again, then requeue'],
      ['6', 'Worker thread error: gone'], ['7', 'Worker thread error: gone'], ['8', 'Worker thread error: gone'],
    ])
    expect(m.activeTransfers.value).toEqual([])
    expect(m.activeFolderDownload.value).toMatchObject({ isComplete: true, completedFiles: 9 })
    expect(shell.listenerCount(`sftp:progress:${id0}`)).toBe(0)
  })

  it('the pump refuses a seen id and idle workers wait for the scan to finish', async () => {
    const pump = new TransferPump()
    const ran: string[] = []
    const t = (id: string) => ({ transferId: id, file: file(id), destination: id })
    expect(pump.push(t('a'))).toBe(true)
    expect(pump.push(t('a'))).toBe(false)
    const workers = pump.runWorkers(2, async (task) => void ran.push(task.transferId))
    await flush()
    pump.push(t('b'))
    await flush()
    expect(ran).toEqual(['a', 'b'])
    pump.finishScanning()
    await workers
  })

  it('queues crawl batches while the walk runs, once per path, ignores other crawls, creates folders in one call', async () => {
    const { m } = makeMachinery()
    const crawl = deferred<unknown>()
    let crawlId = ''
    shell.handlers.sftp_crawl_remote_paths = (args: any) => { crawlId = args.crawlId; return crawl.promise }
    const rec = (n: string) => ({ remote_path: `/srv/d/${n}`, local_path: `/home/u/d/${n}`, file_name: n, size: 4 })
    const job = m.startBatchDownload('s1', [folder('d'), file('top')], '/home/u')
    await settle()
    expect(m.activeFolderDownload.value).toMatchObject({ folderName: 'd', isScanning: true, totalFolders: 1 })
    shell.emit('sftp:crawl:remote_batch', { crawl_id: crawlId, files: [rec('1'), rec('2')], total_files: 2, total_directories: 1 })
    shell.emit('sftp:crawl:remote_batch', { crawl_id: 'crawl-dl-other', files: [rec('zz')], total_files: 1, total_directories: 0 })
    await settle()
    expect(downloads().map((a) => a.localPath).sort()).toEqual(['/home/u/d/1', '/home/u/d/2', '/home/u/top'])
    crawl.resolve({ files: [rec('1'), rec('2'), rec('3')], directories: [{ remote_path: '/srv/d/e', local_path: '/home/u/d/e', dir_name: 'e' }] })
    await job
    expect(downloads().map((a) => a.localPath).sort()).toEqual(['/home/u/d/1', '/home/u/d/2', '/home/u/d/3', '/home/u/top'])
    expect(cmds('sftp_batch_create_local_dirs')).toEqual([{ paths: ['/home/u/d/e'] }])
    // The destination folder was new: only the top-level file and the folder itself were checked.
    expect(cmds('sftp_check_conflict').map((a) => a.path).sort()).toEqual(['/home/u/d', '/home/u/top'])
    expect(m.activeFolderDownload.value).toMatchObject({ isComplete: true, completedFiles: 4, totalFiles: 3 })
  })

  it('crawl batches that come in a burst reach the queue list in one replacement', async () => {
    const { m } = makeMachinery()
    backend.state.hold = true
    const crawl = deferred<unknown>()
    let crawlId = ''
    shell.handlers.sftp_crawl_remote_paths = (args: any) => { crawlId = args.crawlId; return crawl.promise }
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await settle()
    let replaced = 0
    const stop = watch(() => m.activeTransfers.value, () => void replaced++, { flush: 'sync' })
    for (let b = 0; b < 10; b++) {
      const files = Array.from({ length: 30 }, (_, i) => ({ remote_path: `/srv/d/${b}-${i}`, local_path: `/home/u/d/${b}-${i}`, file_name: `${b}-${i}`, size: 4 }))
      shell.emit('sftp:crawl:remote_batch', { crawl_id: crawlId, files, total_files: 30 * (b + 1), total_directories: 1 })
    }
    expect(replaced).toBe(0)
    await new Promise((r) => setTimeout(r, 20))
    expect(replaced).toBe(1)
    expect(m.activeTransfers.value).toHaveLength(300)
    stop()
    m.stopActiveFolderDownload()
    crawl.resolve({ files: [], directories: [] })
    await job
  })

  it('a failed crawl leaves one failed row per selected folder; files already queued run on', async () => {
    const { m } = makeMachinery()
    shell.handlers.sftp_crawl_local_paths = (args: any) => {
      shell.emit('sftp:crawl:local_batch', { crawl_id: args.crawlId, files: [{ local_path: '/home/u/p/1', remote_path: '/srv/p/1', file_name: '1', size: 1 }], total_files: 1, total_directories: 1 })
      throw 'Upload crawl cancelled by user'
    }
    await m.startBatchUpload('s1', [{ ...folder('p'), path: '/home/u/p' }, { ...folder('q'), path: '/home/u/q' }], '/srv')
    expect(cmds('sftp_upload').map((a) => a.remotePath)).toEqual(['/srv/p/1'])
    const rows = m.failedTransfers.value
    expect(rows.map((r) => [r.file_name, r.error, r.is_dir, r.transfer_id.split('-').slice(0, 2).join('-')])).toEqual([
      ['p', 'Upload crawl cancelled by user', true, 'ul-err'], ['q', 'Upload crawl cancelled by user', true, 'ul-err'],
    ])
  })

  it('stopping one folder transfer cancels only its rows; other transfers and the queue go on', async () => {
    const { m } = makeMachinery()
    backend.state.hold = true
    shell.handlers.sftp_crawl_remote_paths = (args: any) => ({
      files: ['1', '2', '3', '4'].map((n) => ({ remote_path: `/srv/d/${n}`, local_path: `/home/u/d/${n}`, file_name: n, size: 1 })),
      directories: [],
    })
    const other = m.startUpload('s1', { ...file('keep'), path: '/home/u/keep' }, '/srv')
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await settle(10)
    expect(m.activeTransfers.value.length).toBe(5)
    m.stopActiveFolderDownload()
    expect(m.activeFolderDownload.value).toBeNull()
    await job
    // Three workers: a run of two files and two single files, the second file of the run never started.
    expect(downloads().map((a) => a.remotePath).sort()).toEqual(['/srv/d/1', '/srv/d/2', '/srv/d/3', '/srv/d/4'])
    expect(backend.started.filter((id) => id.startsWith('dl-'))).toHaveLength(3)
    expect(m.activeTransfers.value.map((r) => r.file_name)).toEqual(['keep'])
    expect(m.failedTransfers.value.filter((r) => r.error === 'Cancelled by user').map((r) => r.file_name).sort()).toEqual(['1', '2', '3', '4'])
    expect(cmds('sftp_cancel_all_transfers')).toEqual([])
    expect([...backend.running.keys()]).toEqual([cmds('sftp_upload')[0].transferId])
    backend.finishAll()
    await other
    expect(m.completedTransfers.value.map((r) => r.file_name)).toEqual(['keep'])
  })

  // Counts list replacements (a new array), not repaints of the same one.
  it('stopping a folder of 50,000 queued rows replaces each list once and makes one back-end call', async () => {
    const { m } = makeMachinery()
    backend.state.hold = true
    const n = 50_000
    shell.handlers.sftp_crawl_remote_paths = () => ({
      files: Array.from({ length: n }, (_, i) => ({ remote_path: `/srv/big/${i}`, local_path: `/home/u/big/${i}`, file_name: `${i}`, size: 1 })),
      directories: [],
    })
    const job = m.startBatchDownload('s1', [folder('big')], '/home/u')
    // The rows come in slices with the page's turn between them.
    await vi.waitFor(() => expect(m.activeTransfers.value).toHaveLength(n), { timeout: 20_000, interval: 5 })
    const replaced = { active: 0, failed: 0, cancelled: 0 }
    const stops = [
      watch(() => m.activeTransfers.value, () => void replaced.active++, { flush: 'sync' }),
      watch(() => m.failedTransfers.value, () => void replaced.failed++, { flush: 'sync' }),
      watch(() => m.cancelledTransfers.value, () => void replaced.cancelled++, { flush: 'sync' }),
    ]
    const before = shell.calls.length
    m.stopActiveFolderDownload()
    stops.forEach((stop) => stop())
    expect(replaced).toEqual({ active: 1, failed: 1, cancelled: 1 })
    // Only the three runs handed to the back end were named to it.
    const handed = cmds('sftp_download_files').flatMap((a) => a.files.map((f: { transferId: string }) => f.transferId))
    expect(cmds('sftp_download_files')).toHaveLength(3)
    expect(shell.calls.slice(before).map((c) => [c.cmd, [...c.args.transferIds].sort()])).toEqual([['sftp_cancel_transfers', handed.sort()]])
    await job
    expect(m.failedTransfers.value).toHaveLength(n)
    expect(m.activeTransfers.value).toEqual([])
  }, 30_000)

  it('a subfolder the walk could not read leaves a failed row beside the files that came', async () => {
    const { m } = makeMachinery()
    shell.handlers.sftp_crawl_remote_paths = () => ({
      files: [{ remote_path: '/srv/site/a.txt', local_path: '/home/u/site/a.txt', file_name: 'a.txt', size: 1 }],
      directories: [{ remote_path: '/srv/site', local_path: '/home/u/site', dir_name: 'site' }],
      unreadable_directories: ['/srv/site/private'],
    })
    await m.startBatchDownload('s1', [folder('site')], '/home/u')
    await settle(10)
    expect(m.completedTransfers.value.map((r) => r.file_name)).toEqual(['a.txt'])
    expect(m.failedTransfers.value.map((r) => [r.file_name, r.error])).toEqual([
      ['private', "Could not read the folder '/srv/site/private': its contents were not transferred"],
    ])
  })

  it('an ignored top-level folder gets one ignored row of size 0 and is not crawled', async () => {
    const { m, toasts } = makeMachinery({ ignoreEnabled: () => true, ignorePatterns: () => ['node_modules'], matchIgnore: (n) => (n === 'node_modules' ? 'node_modules' : null) })
    await m.startBatchUpload('s1', [{ ...folder('node_modules'), path: '/home/u/node_modules' }, { ...file('a'), path: '/home/u/a' }], '/srv')
    expect(cmds('sftp_crawl_local_paths')).toEqual([])
    expect(m.failedTransfers.value.map((r) => [r.error, r.total_bytes, r.is_dir])).toEqual([['Ignored (filter rule: node_modules)', 0, true]])
    expect(toasts).toEqual(['Transfer filter: Ignored 1 item (node_modules)'])
  })

  it('a record feed keeps order across slices, yields between them, and drops the rest once stopped', async () => {
    let t = 0
    const seen: number[] = []
    const turns: Array<() => void> = []
    let stop = false
    let slices = 0
    const feed = new RecordFeed<number>((n) => { seen.push(n); t += 1 }, {
      sliceMs: 32, now: () => t, stopped: () => stop, afterSlice: () => void slices++,
      pause: () => new Promise<void>((resolve) => turns.push(resolve)),
    })
    const range = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i)
    // The first slice runs at once; batches added while it waits for its turn queue behind it.
    feed.add(range(0, 40))
    feed.add(range(40, 60))
    expect(seen).toEqual(range(0, 32))
    expect(feed.pending).toBe(68)
    turns.shift()!()
    await flush()
    expect(seen).toEqual(range(0, 64))
    turns.shift()!()
    await flush()
    turns.shift()!()
    await feed.idle()
    expect(seen).toEqual(range(0, 100))
    expect(slices).toBe(4)
    // A batch after the drain ended starts a new one; a stop between slices drops what is left.
    feed.add(range(100, 80))
    expect(seen).toHaveLength(132)
    stop = true
    turns.shift()!()
    await feed.idle()
    expect(seen).toHaveLength(132)
    expect(feed.pending).toBe(0)
    stop = false
    feed.add([500])
    expect(seen.at(-1)).toBe(500)
  })

  it('the queue\'s tail goes out in one call per free worker', async () => {
    const runs: string[][] = []
    const ends: Array<() => void> = []
    const pump = new TransferPump()
    const t = (id: string) => ({ transferId: id, file: file(id, 1), destination: id, skipConflictCheck: true })
    const hold = (tasks: PumpTask[]) => new Promise<void>((resolve) => { runs.push(tasks.map((x) => x.transferId)); ends.push(resolve) })
    for (let i = 0; i < 40; i++) pump.push(t(`f${i}`))
    pump.finishScanning()
    const workers = pump.runWorkers(3, (task) => hold([task]), { joins: joinsRun, runMany: hold })
    await flush()
    // Plenty queued: a share over all three workers each.
    expect(runs.map((r) => r.length)).toEqual([14, 9, 6])
    // Eleven left, one worker free: a run of at least six rather than a third, then the rest.
    ends.shift()!()
    await flush()
    expect(runs.map((r) => r.length)).toEqual([14, 9, 6, 6])
    ends.shift()!()
    await flush()
    expect(runs.map((r) => r.length)).toEqual([14, 9, 6, 6, 5])
    expect(runs.flat()).toEqual(Array.from({ length: 40 }, (_, i) => `f${i}`))
    while (ends.length) ends.shift()!()
    await workers
  })

  it('a burst of crawl records is queued in slices, in crawl order; a stop between slices queues none of the rest', async () => {
    const { m } = makeMachinery()
    backend.state.hold = true
    const n = 20_000
    const crawl = deferred<unknown>()
    shell.handlers.sftp_crawl_remote_paths = (args: any) => {
      const files = Array.from({ length: n }, (_, i) => ({ remote_path: `/srv/d/${i}`, local_path: `/home/u/d/${i}`, file_name: `${i}`, size: 1 }))
      shell.emit('sftp:crawl:remote_batch', { crawl_id: args.crawlId, files, total_files: n, total_directories: 1 })
      return crawl.promise
    }
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await vi.waitFor(() => expect(m.transferMap.size).toBeGreaterThan(0), { timeout: 5_000, interval: 1 })
    const queued = m.transferMap.size
    expect(queued).toBeLessThan(n)
    expect([...m.transferMap.values()].map((r) => r.file_name)).toEqual(Array.from({ length: queued }, (_, i) => `${i}`))
    m.stopActiveFolderDownload()
    crawl.resolve({ files: [], directories: [] })
    await job
    expect(m.transferMap.size).toBe(queued)
    expect(m.activeTransfers.value).toEqual([])
    expect(downloads().every((a) => Number(a.remotePath.split('/').pop()) < queued)).toBe(true)
  })

  it('the walk starts beside the destination check; its records wait for the answer and need no check of their own', async () => {
    const { m } = makeMachinery()
    const check = deferred<{ exists: boolean }>()
    shell.handlers.sftp_check_conflict = () => check.promise
    shell.handlers.sftp_crawl_remote_paths = (args: any) => {
      shell.emit('sftp:crawl:remote_batch', { crawl_id: args.crawlId, files: [{ remote_path: '/srv/d/1', local_path: '/home/u/d/1', file_name: '1', size: 4 }], total_files: 1, total_directories: 1 })
      return { files: [{ remote_path: '/srv/d/2', local_path: '/home/u/d/2', file_name: '2', size: 4 }], directories: [] }
    }
    const job = m.startBatchDownload('s1', [folder('d')], '/home/u')
    await settle()
    expect(cmds('sftp_crawl_remote_paths')).toHaveLength(1)
    expect([downloads(), m.transferMap.size]).toEqual([[], 0])
    check.resolve({ exists: false })
    await job
    expect(downloads().map((a) => a.localPath).sort()).toEqual(['/home/u/d/1', '/home/u/d/2'])
    expect(cmds('sftp_check_conflict').map((a) => a.path)).toEqual(['/home/u/d'])
  })
})
