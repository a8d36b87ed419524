// Folder pairings: a mirror of the back end's folder watchers, patched by their per-file events.
import { defineStore } from 'pinia'
import { nextTick, ref, watch } from 'vue'
import { errorText, invoke, isInProgram, listen } from '~/lib/bridge'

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

/** What a pairing's row says went wrong: the failed action from the list, then the pairing's own error. */
export function pairingErrorTexts(p: DirWatcherPairing, actionError?: string | null): string[] {
  const out: string[] = []
  if (actionError) out.push(actionError)
  if (p.error && p.error !== actionError) out.push(p.error)
  return out
}

/** In a view listing pairings: a failed action's text, once shown in its row, is scrolled into view. */
export function revealActionErrors(root: () => HTMLElement | null) {
  const store = useDirWatcherStore()
  watch(
    () => store.actionErrors,
    async (now, before) => {
      const ids = Object.keys(now).filter((id) => now[id] !== before?.[id])
      if (!ids.length) return
      await nextTick()
      const el = root()?.querySelector(`[data-pairing="${CSS.escape(ids[0]!)}"] [data-pairing-error]`)
      el?.scrollIntoView?.({ block: 'nearest' })
    },
  )
}

export const useDirWatcherStore = defineStore('dirWatcher', () => {
  const pairings = ref<DirWatcherPairing[]>([])
  const lastSyncEvent = ref<DirWatcherSyncEvent | null>(null)
  /** Per pairing id: why the last pause, resume or removal asked from the list failed. */
  const actionErrors = ref<Record<string, string>>({})
  let listening = false

  function setActionError(id: string, text: string | null) {
    const { [id]: _old, ...rest } = actionErrors.value
    actionErrors.value = text === null ? rest : { ...rest, [id]: text }
  }

  function put(p: DirWatcherPairing) {
    const i = pairings.value.findIndex((x) => x.id === p.id)
    if (i >= 0) pairings.value.splice(i, 1, p)
    else pairings.value.push(p)
  }

  function onEvent(e: DirWatcherSyncEvent) {
    lastSyncEvent.value = e
    const p = pairings.value.find((x) => x.id === e.watcher_id)
    if (!p) return
    // A paused pairing stays paused: an upload that was under way when it paused still reports.
    const live = p.enabled
    if (e.status === 'uploaded') {
      p.files_uploaded += 1
      p.last_synced_file = e.filename
      p.last_sync_time = e.timestamp
      p.error = null
      if (live) p.status = 'watching'
    } else if (e.status === 'error') {
      p.error = e.error || 'Upload failed'
      if (live) p.status = 'error'
      // A report about the whole pairing (its folder gone, folders it cannot watch): the back end
      // may have ended the watcher, so its record is fetched again.
      if (!e.relative_path) void loadPairings(p.session_id)
    } else if (e.status === 'syncing') {
      if (live) p.status = 'syncing'
    } else if (p.status === 'syncing') {
      // Any other report ends the file's upload.
      p.status = 'watching'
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

  /** Lists the pairings of one session (replacing only that session's) or of all sessions. */
  async function loadPairings(sessionId?: string | null) {
    const only = sessionId ?? null
    try {
      const listed = await invoke<DirWatcherPairing[]>('sftp_list_dir_watchers', { sessionId: only })
      pairings.value = only === null ? listed : [...pairings.value.filter((p) => p.session_id !== only), ...listed]
      const ids = new Set(pairings.value.map((p) => p.id))
      for (const id of Object.keys(actionErrors.value)) if (!ids.has(id)) setActionError(id, null)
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

  /** Stops a pairing; true when it is gone. A failure is kept in `actionErrors` for its row. */
  async function stopWatcher(id: string): Promise<boolean> {
    setActionError(id, null)
    try {
      await invoke('sftp_stop_dir_watcher', { watcherId: id })
      pairings.value = pairings.value.filter((x) => x.id !== id)
      return true
    } catch (err) {
      console.error('Failed to stop directory watcher:', err)
      setActionError(id, errorText(err))
      return false
    }
  }

  /** Pauses or resumes a pairing; a failure gives none and is kept in `actionErrors` for its row. */
  async function toggleWatcher(id: string, enabled: boolean): Promise<DirWatcherPairing | null> {
    setActionError(id, null)
    try {
      const p = await invoke<DirWatcherPairing>('sftp_toggle_dir_watcher', { watcherId: id, enabled })
      put(p)
      return p
    } catch (err) {
      console.error('Failed to toggle directory watcher:', err)
      setActionError(id, errorText(err))
      return null
    }
  }

  return { pairings, lastSyncEvent, actionErrors, init, loadPairings, startWatcher, stopWatcher, toggleWatcher, onEvent }
})
