import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SftpDirWatcherModal from '~/components/Sftp/Modals/SftpDirWatcherModal.vue'
import { useDirWatcherStore, type DirWatcherPairing } from '~/stores/dirWatcher'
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

  it('a failed toggle or stop keeps the list; a listing replaces it', async () => {
    const store = useDirWatcherStore()
    const a = await store.startWatcher('s1', '/l', '/r')
    await store.startWatcher('s2', '/l', '/r')
    expect(await store.toggleWatcher('watch-none', false)).toBeNull()
    shell.handlers.sftp_stop_dir_watcher = () => { throw 'gone' }
    await store.stopWatcher(a.id)
    expect(store.pairings).toHaveLength(2)
    await store.loadPairings('s2')
    expect(store.pairings.map((p) => p.session_id)).toEqual(['s2'])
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
})
