// Folder pairings: a mirror of the back end's folder watchers, patched by their per-file events.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke, isInProgram, listen } from '~/lib/bridge'

export interface DirWatcherPairing {
  id: string
  session_id: string
  local_dir: string
  remote_dir: string
  enabled: boolean
  ignore_patterns: string[]
  last_sync_time: number | null
  last_synced_file: string | null
  /** "watching", "syncing" (front end only), "paused" or "error" */
  status: string
  error: string | null
  files_uploaded: number
}

export interface DirWatcherSyncEvent {
  watcher_id: string
  session_id: string
  filename: string
  relative_path: string
  remote_path: string
  status: 'syncing' | 'uploaded' | 'error'
  error: string | null
  timestamp: number
}

export const DIR_WATCHER_EVENT = 'dir-watcher:event'

export const useDirWatcherStore = defineStore('dirWatcher', () => {
  const pairings = ref<DirWatcherPairing[]>([])
  const lastSyncEvent = ref<DirWatcherSyncEvent | null>(null)
  let listening = false

  function put(p: DirWatcherPairing) {
    const i = pairings.value.findIndex((x) => x.id === p.id)
    if (i >= 0) pairings.value.splice(i, 1, p)
    else pairings.value.push(p)
  }

  function onEvent(e: DirWatcherSyncEvent) {
    lastSyncEvent.value = e
    const p = pairings.value.find((x) => x.id === e.watcher_id)
    if (!p) return
    if (e.status === 'uploaded') {
      p.files_uploaded += 1
      p.last_synced_file = e.filename
      p.last_sync_time = e.timestamp
      p.status = 'watching'
      p.error = null
    } else if (e.status === 'error') {
      p.status = 'error'
      p.error = e.error || 'Upload failed'
    } else if (e.status === 'syncing') {
      p.status = 'syncing'
    }
  }

  async function init() {
    if (listening) return
    listening = true
    if (isInProgram()) {
      try {
        await listen<DirWatcherSyncEvent>(DIR_WATCHER_EVENT, (e) => onEvent(e.payload))
      } catch (err) {
        listening = false
        console.warn('Failed to listen to dir-watcher events:', err)
        return
      }
    }
    await loadPairings()
  }

  async function loadPairings(sessionId?: string | null) {
    try {
      pairings.value = await invoke<DirWatcherPairing[]>('sftp_list_dir_watchers', { sessionId: sessionId ?? null })
    } catch (err) {
      console.error('Failed to load directory watchers:', err)
    }
  }

  async function startWatcher(sessionId: string, localDir: string, remoteDir: string, ignorePatterns?: string[] | null) {
    const p = await invoke<DirWatcherPairing>('sftp_start_dir_watcher', {
      sessionId, localDir, remoteDir, ignorePatterns: ignorePatterns ?? null,
    })
    put(p)
    return p
  }

  async function stopWatcher(id: string) {
    try {
      await invoke('sftp_stop_dir_watcher', { watcherId: id })
      pairings.value = pairings.value.filter((x) => x.id !== id)
    } catch (err) {
      console.error('Failed to stop directory watcher:', err)
    }
  }

  async function toggleWatcher(id: string, enabled: boolean): Promise<DirWatcherPairing | null> {
    try {
      const p = await invoke<DirWatcherPairing>('sftp_toggle_dir_watcher', { watcherId: id, enabled })
      put(p)
      return p
    } catch (err) {
      console.error('Failed to toggle directory watcher:', err)
      return null
    }
  }

  return { pairings, lastSyncEvent, init, loadPairings, startWatcher, stopWatcher, toggleWatcher, onEvent }
})
