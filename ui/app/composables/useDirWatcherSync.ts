// The browser's side of folder pairings: the store started with the browser (and the session's
// pairings loaded), a notice after each upload, and one fresh listing of the shown remote folder
// per burst of uploads that can change it.
import { onMounted, onScopeDispose, watch } from 'vue'
import { useDirWatcherStore, type DirWatcherSyncEvent } from '~/stores/dirWatcher'
import { useSftpStore } from '~/stores/sftp'

export const AUTO_SYNC_TOAST_MS = 3000
/** The listing waits for this long without a further upload… */
export const AUTO_SYNC_REFRESH_QUIET_MS = 300
/** …but never longer than this after the first upload it waits for. */
export const AUTO_SYNC_REFRESH_MAX_MS = 2000

function trimSlashes(p: string): string {
  const t = p.replace(/\/+$/, '')
  return t === '' && p.startsWith('/') ? '/' : t
}

function within(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folder === '/' ? '/' : `${folder}/`)
}

/**
 * Whether an upload of a pairing can change the listing of `shown`: the shown folder is the
 * pairing's remote folder or lies under it, and the uploaded file lies under the shown folder.
 * Folders given relatively cannot be compared with absolute ones: then yes.
 */
export function uploadChangesListing(remoteDir: string, remoteFile: string | null | undefined, shown: string): boolean {
  const dir = trimSlashes(remoteDir)
  const folder = trimSlashes(shown)
  if (!dir.startsWith('/') || !folder.startsWith('/')) return true
  if (!within(folder, dir)) return false
  return !remoteFile || !remoteFile.startsWith('/') || within(remoteFile, folder)
}

/** The pairing's remote folder as the event names it (its remote file without the relative path), else "/". */
function remoteDirOf(e: DirWatcherSyncEvent): string {
  const rel = e.relative_path
  if (!rel || !e.remote_path?.endsWith(`/${rel}`)) return '/'
  return e.remote_path.slice(0, e.remote_path.length - rel.length - 1) || '/'
}

export function useDirWatcherSync(opts: {
  sessionId: () => string | null | undefined
  showToast: (message: string, isError: boolean, isLoading: boolean, duration: number) => void
}) {
  const store = useDirWatcherStore()
  const sftp = useSftpStore()

  onMounted(() => {
    void store.init().then(() => {
      const id = opts.sessionId()
      if (id) void store.loadPairings(id)
    })
  })

  // Uploads waiting for the listing: their session, pairing folder and file.
  let pending: Array<{ sessionId: string; remoteDir: string; remoteFile: string | null }> = []
  let quietTimer: ReturnType<typeof setTimeout> | null = null
  let firstPendingAt = 0

  function refreshNow() {
    if (quietTimer) clearTimeout(quietTimer)
    quietTimer = null
    const uploads = pending
    pending = []
    const id = opts.sessionId()
    const shown = sftp.remotePath
    if (!id || !shown || sftp.currentSessionId !== id) return
    if (!uploads.some((u) => u.sessionId === id && uploadChangesListing(u.remoteDir, u.remoteFile, shown))) return
    sftp.invalidateRemoteCache(id, shown)
    sftp.fetchRemoteDir(id, shown, { force: true, background: true }).catch(() => {})
  }

  function scheduleRefresh() {
    const now = Date.now()
    if (!quietTimer) firstPendingAt = now
    else clearTimeout(quietTimer)
    const wait = Math.max(0, Math.min(AUTO_SYNC_REFRESH_QUIET_MS, firstPendingAt + AUTO_SYNC_REFRESH_MAX_MS - now))
    quietTimer = setTimeout(refreshNow, wait)
  }

  // Synchronous: every event counts, also several delivered in one turn.
  watch(
    () => store.lastSyncEvent,
    (e) => {
      const id = opts.sessionId()
      if (!e || e.status !== 'uploaded' || !id) return
      opts.showToast(`Auto-synced: ${e.relative_path}`, false, false, AUTO_SYNC_TOAST_MS)
      if (e.session_id !== id) return
      const remoteDir = store.pairings.find((p) => p.id === e.watcher_id)?.remote_dir ?? remoteDirOf(e)
      if (!uploadChangesListing(remoteDir, e.remote_path, sftp.remotePath)) return
      pending.push({ sessionId: e.session_id, remoteDir, remoteFile: e.remote_path || null })
      scheduleRefresh()
    },
    { flush: 'sync' },
  )

  onScopeDispose(() => {
    if (quietTimer) clearTimeout(quietTimer)
    quietTimer = null
    pending = []
  })
  return store
}
