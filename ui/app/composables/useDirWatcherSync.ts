// The browser's side of folder pairings: the store started with the browser (and the session's
// pairings loaded), and a notice plus a fresh listing of the remote folder after each upload.
import { onMounted, watch } from 'vue'
import { useDirWatcherStore } from '~/stores/dirWatcher'
import { useSftpStore } from '~/stores/sftp'

export const AUTO_SYNC_TOAST_MS = 3000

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

  watch(
    () => store.lastSyncEvent,
    (e) => {
      const id = opts.sessionId()
      if (!e || e.status !== 'uploaded' || !id) return
      opts.showToast(`Auto-synced: ${e.relative_path}`, false, false, AUTO_SYNC_TOAST_MS)
      sftp.invalidateRemoteCache(id, sftp.remotePath)
      sftp.fetchRemoteDir(id, sftp.remotePath, { force: true }).catch(() => {})
    },
  )
  return store
}
