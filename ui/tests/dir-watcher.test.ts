import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import SettingsDeveloperTab from '~/components/Settings/SettingsDeveloperTab.vue'
import SftpDirWatcherModal from '~/components/Sftp/Modals/SftpDirWatcherModal.vue'
import { AUTO_SYNC_REFRESH_MAX_MS, AUTO_SYNC_REFRESH_QUIET_MS, uploadChangesListing, useDirWatcherSync } from '~/composables/useDirWatcherSync'
import { useDirWatcherStore, type DirWatcherPairing } from '~/stores/dirWatcher'
import { useSftpStore } from '~/stores/sftp'
import { useSettingsStore } from '~/stores/settings'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

// A back end of pairings that answers as the real one: one pairing per session, local and remote folder.
function fakeBackEnd() {
  const pairings = new Map<string, DirWatcherPairing>()
  let n = 0
  return {
    pairings,
    handlers: {
      sftp_list_dir_watchers: ({ sessionId }: any) =>
        [...pairings.values()].filter((p) => !sessionId || p.session_id === sessionId).map((p) => ({ ...p })),
      sftp_start_dir_watcher: ({ sessionId, localDir, remoteDir, ignorePatterns }: any) => {
        if (localDir === '/missing') throw `Local directory '${localDir}' does not exist`
        for (const p of pairings.values())
          if (p.session_id === sessionId && p.local_dir === localDir && p.remote_dir === remoteDir) return { ...p }
        const p: DirWatcherPairing = {
          id: `watch-${String(++n).padStart(8, '0')}`, session_id: sessionId, local_dir: localDir, remote_dir: remoteDir,
          enabled: true, ignore_patterns: ignorePatterns ?? ['.git'], last_sync_time: null, last_synced_file: null,
          status: 'watching', error: null, files_uploaded: 0,
        }
        pairings.set(p.id, p)
        return { ...p }
      },
      sftp_toggle_dir_watcher: ({ watcherId, enabled }: any) => {
        const p = pairings.get(watcherId)
        if (!p) throw `Directory watcher '${watcherId}' not found`
        if (p.enabled !== enabled) Object.assign(p, { enabled, status: enabled ? 'watching' : 'paused' })
        return { ...p }
      },
      sftp_stop_dir_watcher: ({ watcherId }: any) => void pairings.delete(watcherId) ?? null,
    },
  }
}

let shell: ReturnType<typeof installFakeShell>
let backEnd: ReturnType<typeof fakeBackEnd>
beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  backEnd = fakeBackEnd()
  shell = installFakeShell(backEnd.handlers)
  setActivePinia(createPinia())
})
afterEach(() => removeFakeShell())

async function settle() {
  for (let i = 0; i < 5; i++) {
    await flush()
    await nextTick()
  }
}

describe('dirWatcher store', () => {
  it('starting the same pairing twice keeps one entry; events patch only known pairings', async () => {
    const store = useDirWatcherStore()
    await store.init()
    await store.init()
    expect(shell.listenerCount('dir-watcher:event')).toBe(1)
    const a = await store.startWatcher('s1', '/l', '/r')
    const again = await store.startWatcher('s1', '/l', '/r')
    expect(again.id).toBe(a.id)
    expect(store.pairings).toHaveLength(1)

    const ev = { watcher_id: a.id, session_id: 's1', filename: 'b.txt', relative_path: 'x/b.txt', remote_path: '/r/x/b.txt', error: null, timestamp: 9 }
    shell.emit('dir-watcher:event', { ...ev, status: 'syncing' })
    expect(store.pairings[0]!.status).toBe('syncing')
    shell.emit('dir-watcher:event', { ...ev, status: 'error', error: null })
    expect(store.pairings[0]).toMatchObject({ status: 'error', error: 'Upload failed' })
    shell.emit('dir-watcher:event', { ...ev, status: 'uploaded' })
    expect(store.pairings[0]).toMatchObject({ status: 'watching', error: null, files_uploaded: 1, last_synced_file: 'b.txt', last_sync_time: 9 })

    shell.emit('dir-watcher:event', { ...ev, watcher_id: 'watch-unknown', status: 'uploaded' })
    expect(store.lastSyncEvent?.watcher_id).toBe('watch-unknown')
    expect(store.pairings[0]!.files_uploaded).toBe(1)
  })

  it('a failed toggle or stop keeps the list and its text; a session\'s listing replaces only that session\'s pairings', async () => {
    const store = useDirWatcherStore()
    const a = await store.startWatcher('s1', '/l', '/r')
    const b = await store.startWatcher('s2', '/l', '/r')
    const c = await store.startWatcher('s2', '/l2', '/r')
    expect(await store.toggleWatcher('watch-none', false)).toBeNull()
    expect(store.actionErrors['watch-none']).toBe("Directory watcher 'watch-none' not found")
    shell.handlers.sftp_stop_dir_watcher = () => { throw 'gone' }
    expect(await store.stopWatcher(a.id)).toBe(false)
    expect(store.actionErrors[a.id]).toBe('gone')
    expect(store.pairings).toHaveLength(3)

    backEnd.pairings.delete(c.id)  // ended in the back end
    await store.loadPairings('s2')
    expect(store.pairings.map((p) => p.id).sort()).toEqual([a.id, b.id].sort())
    await store.loadPairings('s1')
    expect(store.pairings.map((p) => p.id).sort()).toEqual([a.id, b.id].sort())
    backEnd.pairings.delete(a.id)
    await store.loadPairings()
    expect(store.pairings.map((p) => p.id)).toEqual([b.id])
    expect(store.actionErrors[a.id]).toBeUndefined()  // forgotten with its pairing
  })

  it('a report about the whole pairing fetches its record again', async () => {
    const store = useDirWatcherStore()
    await store.init()
    const a = await store.startWatcher('s1', '/l', '/r')
    const gone = "Local folder '/l' is gone"
    Object.assign(backEnd.pairings.get(a.id)!, { enabled: false, status: 'error', error: gone })
    shell.calls.length = 0
    shell.emit('dir-watcher:event', { watcher_id: a.id, session_id: 's1', filename: '', relative_path: '', remote_path: '/r', status: 'error', error: gone, timestamp: 2 })
    expect(store.pairings[0]).toMatchObject({ status: 'error', error: gone })
    await settle()
    expect(shell.calls).toEqual([{ cmd: 'sftp_list_dir_watchers', args: { sessionId: 's1' } }])
    expect(store.pairings[0]).toMatchObject({ status: 'error', error: gone, enabled: false })
  })

  it('every final report ends "syncing"; a paused pairing keeps its status through late reports', async () => {
    const store = useDirWatcherStore()
    await store.init()
    const a = await store.startWatcher('s1', '/l', '/r')
    const ev = { watcher_id: a.id, session_id: 's1', filename: 'f', relative_path: 'f', remote_path: '/r/f', error: null, timestamp: 1 }
    const p = () => store.pairings[0]!
    const cases: Array<[string, string | null, string, string | null]> = [
      // final status, its error, the pairing's status and error afterwards
      ['skipped', null, 'watching', null],
      ['uploaded', null, 'watching', null],
      ['error', "Cannot read 'f': No such file or directory", 'error', "Cannot read 'f': No such file or directory"],
    ]
    for (const [status, error, want, wantError] of cases) {
      shell.emit('dir-watcher:event', { ...ev, status: 'syncing' })
      expect(p().status).toBe('syncing')
      shell.emit('dir-watcher:event', { ...ev, status, error })
      expect([p().status, p().error], status).toEqual([want, wantError])
    }

    shell.emit('dir-watcher:event', { ...ev, status: 'syncing' })
    await store.toggleWatcher(a.id, false)
    expect(p().status).toBe('paused')
    shell.emit('dir-watcher:event', { ...ev, status: 'uploaded' })
    expect(p()).toMatchObject({ status: 'paused', enabled: false })
    shell.emit('dir-watcher:event', { ...ev, status: 'syncing' })
    shell.emit('dir-watcher:event', { ...ev, status: 'error', error: 'Session closed' })
    expect(p()).toMatchObject({ status: 'paused', error: 'Session closed' })
  })
})

describe('SftpDirWatcherModal', () => {
  function open(props: Record<string, unknown> = {}) {
    return mount(SftpDirWatcherModal, {
      props: { show: true, sessionId: 's1', initialLocalDir: '/home/u/site', initialRemoteDir: '/var/www', ...props },
      attachTo: document.body,
    })
  }

  it('starts a pairing with the trimmed rules of the ignore field and lists it', async () => {
    useSettingsStore().transferIgnorePatterns = ['.git', 'dist']
    const w = open()
    await settle()
    expect((w.find('[data-local-dir]').element as HTMLInputElement).value).toBe('/home/u/site')
    expect((w.find('[data-ignore]').element as HTMLInputElement).value).toBe('.git, dist')
    expect(w.text()).toContain('No active directory pairings yet.')
    await w.find('[data-ignore]').setValue(' , *.log ,, node_modules , ')
    await w.find('[data-start]').trigger('click')
    await settle()
    const started = shell.calls.find((c) => c.cmd === 'sftp_start_dir_watcher')!
    expect(started.args).toEqual({ sessionId: 's1', localDir: '/home/u/site', remoteDir: '/var/www', ignorePatterns: ['*.log', 'node_modules'] })
    expect(w.emitted('toast')![0]).toEqual(['Directory auto-sync activated: /home/u/site ➔ /var/www', false])
    expect((w.find('[data-local-dir]').element as HTMLInputElement).value).toBe('')
    expect(w.text()).toContain('Active Folder Pairings (1)')
    expect(w.find('[data-status]').text()).toBe('WATCHING')
    expect(w.find('[data-count]').text()).toBe('0 files synced')
    w.unmount()
  })

  it('shows start failures in the dialog; pause, resume and remove act at once', async () => {
    const w = open({ initialLocalDir: '/missing' })
    await settle()
    await w.find('[data-start]').trigger('click')
    await settle()
    expect(w.find('[data-error]').text()).toBe("Local directory '/missing' does not exist")
    await w.find('[data-remote-dir]').setValue('  ')
    expect(w.find('[data-start]').attributes('disabled')).toBeDefined()

    await w.find('[data-local-dir]').setValue('/l')
    await w.find('[data-remote-dir]').setValue('/r')
    await w.find('[data-start]').trigger('click')
    await settle()
    await w.find('[data-toggle]').trigger('click')
    await settle()
    expect(w.find('[data-status]').text()).toBe('PAUSED')
    expect(w.find('[data-toggle]').text()).toBe('Resume')
    await w.find('[data-toggle]').trigger('click')
    await settle()
    expect(w.find('[data-status]').text()).toBe('WATCHING')
    await w.find('[data-remove]').trigger('click')
    await settle()
    expect(backEnd.pairings.size).toBe(0)
    expect(w.emitted('toast')!.at(-1)).toEqual(['Folder pairing detached: /l', false])
    expect(w.text()).toContain('Active Folder Pairings (0)')

    const none = open({ sessionId: null })
    await settle()
    await none.find('[data-start]').trigger('click')
    await settle()
    expect(none.find('[data-error]').text()).toBe('No active connection session')
    none.unmount()
    w.unmount()
  })

  it('a failed resume says why in the row that was clicked, in the dialog and in the Developer tab', async () => {
    const w = open({ initialLocalDir: '/l', initialRemoteDir: '/r' })
    await settle()
    await w.find('[data-start]').trigger('click')
    await settle()
    await w.find('[data-toggle]').trigger('click')
    await settle()
    const gone = "Local directory '/l' does not exist"
    const toggle = shell.handlers.sftp_toggle_dir_watcher!
    shell.handlers.sftp_toggle_dir_watcher = () => { throw gone }
    await w.find('[data-toggle]').trigger('click')
    await settle()
    expect(w.find('[data-status]').text()).toBe('PAUSED')
    expect(w.findAll('[data-pairing-error]').map((e) => e.text())).toEqual([`Error: ${gone}`])

    const tab = mount(SettingsDeveloperTab)
    await settle()
    expect(tab.findAll('[data-pairing-error]').map((e) => e.text())).toEqual([`Error: ${gone}`])
    // The back end's own error of a pairing shows whatever its status.
    shell.handlers.sftp_toggle_dir_watcher = toggle
    const [p] = [...backEnd.pairings.values()]
    Object.assign(p!, { enabled: true, status: 'error', error: "Local folder '/l' is gone" })
    await tab.find('[data-toggle]').trigger('click')  // "Resume" answers the pairing in error
    await settle()
    for (const view of [w, tab]) expect(view.findAll('[data-pairing-error]').map((e) => e.text())).toEqual(["Error: Local folder '/l' is gone"])
    expect(w.find('[data-status]').text()).toBe('ERROR')
    expect(tab.find('[data-pairing-status]').text()).toBe('Status: error • 0 files synced')
    tab.unmount()
    w.unmount()
  })
})

describe('Developer tab', () => {
  it('lists the pairings of every session, also after the dialog of one session was opened', async () => {
    const store = useDirWatcherStore()
    await store.startWatcher('s1', '/a', '/ra')
    await store.startWatcher('s2', '/b', '/rb')
    // Opening the dialog of each session lists that session's pairings.
    for (const sessionId of ['s1', 's2']) {
      const dlg = mount(SftpDirWatcherModal, { props: { show: true, sessionId }, attachTo: document.body })
      await settle()
      expect(dlg.findAll('[data-pairing]')).toHaveLength(1)
      dlg.unmount()
    }
    expect(store.pairings.map((p) => p.session_id)).toEqual(['s1', 's2'])
    setActivePinia(createPinia())  // a fresh window: the tab asks the back end for every session's pairings
    const tab = mount(SettingsDeveloperTab)
    await settle()
    expect(tab.findAll('[data-pairing]').map((e) => e.text().split('Status')[0])).toEqual(['/a➔/ra', '/b➔/rb'])
    tab.unmount()
  })
})

describe('browser refresh after uploads', () => {
  const up = (i: number, extra: Record<string, unknown> = {}) => ({
    watcher_id: 'watch-00000001', session_id: 's1', filename: `f${i}`, relative_path: `src/f${i}`,
    remote_path: `/srv/www/src/f${i}`, status: 'uploaded', error: null, timestamp: i, ...extra,
  })

  async function browserAt(folder: string, session = 's1') {
    shell.handlers.sftp_list_remote = ({ path }: any) => [path, []]
    const sftp = useSftpStore()
    sftp.currentSessionId = session
    sftp.remotePath = folder
    const toasts: string[] = []
    const Host = defineComponent({
      setup() {
        useDirWatcherSync({ sessionId: () => session, showToast: (m) => void toasts.push(m) })
        return () => h('div')
      },
    })
    const w = mount(Host)
    await vi.advanceTimersByTimeAsync(0)
    await useDirWatcherStore().startWatcher('s1', '/home/u/site', '/srv/www')
    shell.calls.length = 0
    return { w, toasts, listings: () => shell.calls.filter((c) => c.cmd === 'sftp_list_remote').map((c) => c.args.path) }
  }

  it('a burst of uploads lists the shown folder once after it, whether delivered together or apart', async () => {
    vi.useFakeTimers()
    try {
      const { w, toasts, listings } = await browserAt('/srv/www/src')
      for (let i = 0; i < 100; i++) shell.emit('dir-watcher:event', up(i))  // in one turn
      for (let i = 100; i < 200; i++) {
        shell.emit('dir-watcher:event', up(i))
        await vi.advanceTimersByTimeAsync(5)
      }
      expect(listings()).toEqual([])
      await vi.advanceTimersByTimeAsync(AUTO_SYNC_REFRESH_QUIET_MS)
      expect(listings()).toEqual(['/srv/www/src'])
      expect(toasts).toHaveLength(200)
      expect(toasts.at(-1)).toBe('Auto-synced: src/f199')
      // A steady stream still lists within the longest wait, then again after it ends.
      for (let t = 0; t < AUTO_SYNC_REFRESH_MAX_MS + 100; t += 100) {
        shell.emit('dir-watcher:event', up(t))
        await vi.advanceTimersByTimeAsync(100)
      }
      expect(listings()).toHaveLength(2)
      await vi.advanceTimersByTimeAsync(AUTO_SYNC_REFRESH_QUIET_MS)
      expect(listings()).toHaveLength(3)
      w.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('lists nothing for another session\'s pairing or a folder the pairing does not reach', async () => {
    vi.useFakeTimers()
    try {
      const cases: Array<[string, string, Record<string, unknown>]> = [
        // browser's session, shown folder, event fields
        ['s1', '/srv/www/src', { session_id: 's2', watcher_id: 'watch-other' }],
        ['s1', '/srv', {}],
        ['s1', '/srv/www-old', {}],
        ['s1', '/srv/www/docs', {}],
        ['s2', '/srv/www/src', {}],
      ]
      for (const [session, folder, extra] of cases) {
        setActivePinia(createPinia())
        const { w, listings } = await browserAt(folder, session)
        for (let i = 0; i < 20; i++) shell.emit('dir-watcher:event', up(i, extra))
        await vi.advanceTimersByTimeAsync(AUTO_SYNC_REFRESH_MAX_MS * 2)
        expect(listings(), JSON.stringify([session, folder, extra])).toEqual([])
        w.unmount()
      }
    } finally {
      vi.useRealTimers()
    }
  })

  it('which shown folders an upload can change', () => {
    const cases: Array<[string, string | null, string, boolean]> = [
      // pairing's remote folder, uploaded file, shown folder, listed again
      ['/srv/www', '/srv/www/a.txt', '/srv/www', true],
      ['/srv/www/', '/srv/www/a.txt', '/srv/www/', true],
      ['/srv/www', '/srv/www/x/y/a.txt', '/srv/www/x', true],
      ['/srv/www', '/srv/www/x/a.txt', '/srv/www/y', false],
      ['/srv/www', '/srv/www/a.txt', '/srv', false],
      ['/srv/www', '/srv/www2/a.txt', '/srv/www2', false],
      ['/', '/a.txt', '/', true],
      ['/', '/x/a.txt', '/x', true],
      ['www', 'www/a.txt', '/home/u/www', true],  // a relative folder cannot be compared
      ['/srv/www', null, '/srv/www/x', true],
    ]
    for (const [dir, file, shown, want] of cases) expect(uploadChangesListing(dir, file, shown), `${dir} ${file} ${shown}`).toBe(want)
  })
})
