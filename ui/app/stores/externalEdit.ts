// External edits: remote files open in a desktop editor whose saves the back end uploads. Starts,
// lists, stops and retries them, and follows their "external-edit:status" events.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText, invoke, listen } from '~/lib/bridge'

export type ExternalEditStatus = 'watching' | 'syncing' | 'synced' | 'error'

export interface ExternalEditInfo {
  id: string
  session_id: string
  remote_path: string
  local_path: string
  filename: string
  last_synced_at: number
  status: ExternalEditStatus
  error: string | null
}

export interface SyncNotification {
  filename: string
  remotePath: string
  time: string
}

export const EXTERNAL_EDIT_EVENT = 'external-edit:status'
export const SYNC_NOTIFICATION_MS = 4000

/** The editor argument for the settings: the custom command for "custom", else the choice. */
export function editorFromSettings(choice: string, customCommand: string): string {
  return choice === 'custom' ? customCommand : choice
}

function clockTime(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export const useExternalEditStore = defineStore('externalEdit', () => {
  const activeEdits = ref<ExternalEditInfo[]>([])
  const isOpening = ref<string | null>(null)
  const lastSyncNotification = ref<SyncNotification | null>(null)
  /** Where the last stop (of one edit, or of several together) kept staged copies with changes the server never got. */
  const lastKeptCopies = ref<string[] | null>(null)
  // Edits stopped here: ids are never reused, so a status event that arrives late is dropped.
  const stopped = new Set<string>()
  let listening = false

  function upsert(rec: ExternalEditInfo) {
    const i = activeEdits.value.findIndex((e) => e.id === rec.id)
    if (i >= 0) activeEdits.value[i] = { ...activeEdits.value[i], ...rec }
    else activeEdits.value.push({ ...rec })
  }

  function onStatus(payload: ExternalEditInfo) {
    if (stopped.has(payload.id)) return
    upsert(payload)
    if (payload.status !== 'synced') return
    const remotePath = payload.remote_path
    lastSyncNotification.value = { filename: payload.filename, remotePath, time: clockTime(new Date()) }
    setTimeout(() => {
      if (lastSyncNotification.value?.remotePath === remotePath) lastSyncNotification.value = null
    }, SYNC_NOTIFICATION_MS)
  }

  async function init() {
    if (listening) return
    listening = true
    try {
      await listen<ExternalEditInfo>(EXTERNAL_EDIT_EVENT, (e) => onStatus(e.payload))
    } catch (err) {
      listening = false
      console.warn('Failed to listen to external edit status:', err)
      return
    }
    await loadActiveEdits()
  }

  async function loadActiveEdits(sessionId?: string | null) {
    try {
      activeEdits.value = await invoke<ExternalEditInfo[]>('sftp_list_active_external_edits', {
        sessionId: sessionId ?? null,
      })
    } catch (err) {
      console.error('Failed to list external edits:', err)
    }
  }

  async function startEdit(sessionId: string, remotePath: string, editor?: string | null): Promise<ExternalEditInfo> {
    isOpening.value = remotePath
    try {
      const rec = await invoke<ExternalEditInfo>('sftp_start_external_edit', {
        sessionId,
        remotePath,
        preferredEditor: editor || null,
      })
      upsert(rec)
      return rec
    } finally {
      isOpening.value = null
    }
  }

  /** Stops one edit; answers the staged copy the back end kept (or none). */
  async function stopOne(editId: string): Promise<string | null> {
    try {
      const kept = await invoke<string | null>('sftp_stop_external_edit', { editId })
      stopped.add(editId)
      activeEdits.value = activeEdits.value.filter((e) => e.id !== editId)
      return typeof kept === 'string' ? kept : null
    } catch (err) {
      console.error('Failed to stop external edit:', err)
      return null
    }
  }

  async function stopEdit(editId: string) {
    const kept = await stopOne(editId)
    lastKeptCopies.value = kept ? [kept] : null
  }

  /** Stops the edits one after another; every kept copy is reported together at the end. */
  async function stopEdits(editIds: readonly string[]) {
    const kept: string[] = []
    for (const id of editIds) {
      const path = await stopOne(id)
      if (path) kept.push(path)
    }
    lastKeptCopies.value = kept.length ? kept : null
  }

  async function retryUpload(editId: string) {
    const rec = activeEdits.value.find((e) => e.id === editId)
    if (rec) rec.status = 'syncing'
    try {
      await invoke('sftp_retry_external_edit_upload', { editId })
    } catch (err) {
      const r = activeEdits.value.find((e) => e.id === editId)
      if (r) {
        r.status = 'error'
        r.error = errorText(err)
      }
    }
  }

  return {
    activeEdits, isOpening, lastSyncNotification, lastKeptCopies,
    init, loadActiveEdits, startEdit, stopEdit, stopEdits, retryUpload,
  }
})
