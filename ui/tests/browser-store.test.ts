import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useSftpStore } from '~/stores/sftp'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const e = (dir: string, name: string, isDir = false) => ({
  name, path: `${dir}/${name}`, is_dir: isDir, is_symlink: false, size: 1, modified: 1, permissions: 0o644,
})
const flush = () => new Promise((r) => setTimeout(r, 0))

function fresh() {
  setActivePinia(createPinia())
  return useSftpStore()
}

/** A remote listing whose answers the test releases one by one. */
function deferredRemote() {
  const pending: Array<{ path: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = []
  const fake = installFakeShell({
    sftp_list_remote: (a) => new Promise((resolve, reject) => pending.push({ path: a.path, resolve, reject })),
    sftp_get_remote_git_status: () => ({ is_repo: false }),
  })
  const answer = (i: number, canonical: string, names: string[]) => pending[i]!.resolve([canonical, names.map((n) => e(canonical, n))])
  return { fake, pending, answer, listCalls: () => fake.calls.filter((c) => c.cmd === 'sftp_list_remote').length }
}

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(1_000_000)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

describe('sftp store: listings and cache', () => {
  it('a folder listed again within 60 s is served from the cache; after 60 s it shows at once and is replaced', async () => {
    let n = 0
    const fake = installFakeShell({
      sftp_list_local: (a) => ['/w', [e('/w', `v${++n}`)]],
      sftp_get_git_status: () => ({ is_repo: false }),
    })
    const s = fresh()
    expect(await s.fetchLocalDir('/w')).toBe(true)
    expect(await s.fetchLocalDir('/w/')).toBe(true)
    expect(fake.calls.filter((c) => c.cmd === 'sftp_list_local')).toHaveLength(1)
    vi.setSystemTime(1_000_000 + 60_001)
    const p = s.fetchLocalDir('/w')
    expect(s.localFiles.map((x) => x.name)).toEqual(['v1'])
    expect(s.isBackgroundRefreshingLocal).toBe(true)
    expect(s.isLoadingLocal).toBe(false)
    await p
    expect(s.localFiles.map((x) => x.name)).toEqual(['v2'])
    expect(localStorage.getItem('tarnvale_last_local_path')).toBe('/w')
    expect(s.isBackgroundRefreshingLocal).toBe(false)
  })

  it('a failure while a stale listing is shown keeps it without an error; without one the error shows', async () => {
    let fail = false
    installFakeShell({
      sftp_list_local: () => (fail ? Promise.reject('Failed to read local directory \'/w\': gone') : ['/w', [e('/w', 'a')]]),
      sftp_get_git_status: () => ({ is_repo: false }),
    })
    const s = fresh()
    await s.fetchLocalDir('/w')
    fail = true
    vi.setSystemTime(1_000_000 + 61_000)
    expect(await s.fetchLocalDir('/w')).toBe(false)
    expect([s.localFiles.length, s.localError]).toEqual([1, null])
    expect(await s.fetchLocalDir('/other')).toBe(false)
    expect(s.localError).toBe("Failed to read local directory '/w': gone")
    expect(s.isLoadingLocal).toBe(false)
  })

  it('answers in reverse order: the newer request is shown, the older only cached', async () => {
    const r = deferredRemote()
    const s = fresh()
    const start = s.switchSession('s1', '/a') // request 0 stays outstanding
    const first = s.fetchRemoteDir('s1', '/a')
    const second = s.fetchRemoteDir('s1', '/b')
    await flush()
    r.answer(2, '/b', ['fromB'])
    await second
    r.answer(1, '/a', ['fromA'])
    r.answer(0, '/a', ['fromA0'])
    await first
    await start
    await flush()
    expect([s.remotePath, s.remoteFiles.map((x) => x.name)]).toEqual(['/b', ['fromB']])
    expect(s.sessionRemotePaths.s1).toBe('/b')
    expect(localStorage.getItem('tarnvale_last_remote_path_s1')).toBe('/b')
    // The superseded answer went into the cache.
    await s.fetchRemoteDir('s1', '/a')
    expect(s.remoteFiles.map((x) => x.name)).toEqual(['fromA0'])
    expect(r.listCalls()).toBe(3)
  })

  it('"." is cached under its own key and the canonical folder; invalidation is by session prefix', async () => {
    const fake = installFakeShell({
      sftp_list_remote: (a) => [a.path === '.' ? '/home/u' : a.path, [e('/x', 'f')]],
      sftp_get_remote_git_status: () => ({ is_repo: false }),
    })
    const count = () => fake.calls.filter((c) => c.cmd === 'sftp_list_remote').length
    const s = fresh()
    await s.switchSession('s1')
    expect(s.remotePath).toBe('/home/u')
    await s.fetchRemoteDir('s1', '/home/u')
    await s.fetchRemoteDir('s1', '.')
    expect(count()).toBe(1)
    await s.fetchRemoteDir('s1', '/b')
    await s.fetchRemoteDir('s10', '/home/u')
    s.invalidateRemoteCache('s1')
    await s.fetchRemoteDir('s10', '/home/u')
    expect(count()).toBe(3)
    await s.fetchRemoteDir('s1', '/home/u')
    await s.fetchRemoteDir('s1', '/b')
    expect(count()).toBe(5)
    s.invalidateRemoteCache('s1', '/b/')
    await s.fetchRemoteDir('s1', '/home/u')
    await s.fetchRemoteDir('s1', '/b')
    expect(count()).toBe(6)
  })

  it('switching: none resets the right side; back to a session shows its memory; clearSession forgets it', async () => {
    installFakeShell({
      sftp_list_remote: (a) => [a.path === '.' ? '/home/u' : a.path, [e(a.path, 'f')]],
      sftp_get_remote_git_status: () => ({ is_repo: true, branch: 'main', files: {} }),
    })
    const s = fresh()
    await s.switchSession('s1')
    await s.fetchRemoteDir('s1', '/srv')
    await s.switchSession(null)
    expect([s.currentSessionId, s.remotePath, s.remoteFiles, s.remoteError, s.remoteGitStatus]).toEqual([null, '.', [], null, null])
    await s.switchSession('s1')
    expect(s.remotePath).toBe('/srv')
    s.clearSession('s1')
    expect([s.currentSessionId, s.sessionRemotePaths.s1, localStorage.getItem('tarnvale_last_remote_path_s1')]).toEqual([null, undefined, '/srv'])
    // Without a memory the remembered folder of local storage is listed.
    await s.switchSession('s1')
    expect(s.remotePath).toBe('/srv')
  })

  it('initLocal falls back to the default folder without showing the remembered folder\'s failure', async () => {
    localStorage.setItem('tarnvale_last_local_path', '/gone')
    installFakeShell({
      sftp_list_local: (a) => (a.dirPath === '/gone' ? Promise.reject('Invalid local directory \'/gone\'') : [a.dirPath, []]),
      sftp_get_default_local_path: () => '/home/me',
      sftp_get_git_status: () => ({ is_repo: false }),
    })
    const s = fresh()
    await s.initLocal()
    expect([s.localPath, s.localError, s.isLoadingLocal]).toEqual(['/home/me', null, false])
  })

  it('health: a rejected ping is a dead session; the toast carries its time', async () => {
    installFakeShell({ sftp_ping: (a) => (a.sessionId === 'ok' ? true : Promise.reject('gone')) })
    const s = fresh()
    expect([await s.checkSessionHealth('ok'), await s.checkSessionHealth('dead')]).toEqual([true, false])
    s.triggerTransferToast('Done')
    expect(s.transferToast).toEqual({ message: 'Done', isError: false, timestamp: 1_000_000 })
  })
})
