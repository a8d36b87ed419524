// The browser's background deletion: one selection at a time, confirmed first, deleted one
// entry after another under a "del-" id that its card can cancel.
import { ref, shallowRef } from 'vue'
import { errorText, invoke } from '~/lib/bridge'
import { deletionId, deletionTitle, type OpEntry, type PaneSide } from '~/lib/file-operations'

export interface ActiveDeletion {
  id: string
  pane: PaneSide
  title: string
  totalCount: number
  completedCount: number
  isCancelling: boolean
  sessionId: string | null
}

export interface DeleteRequest {
  pane: PaneSide
  files: OpEntry[]
  sessionId: string | null
}

export type NoticeKind = 'success' | 'error' | 'loading'

export interface BackgroundDeletionHost {
  deleteLocalItem(entry: OpEntry, skipRefresh?: boolean): Promise<void>
  deleteRemoteItem(sessionId: string, entry: OpEntry, deletionId: string | null, skipRefresh?: boolean, useFastRm?: boolean): Promise<void>
  ensureTransferReady(): void
  /** The browser's session, else the store's current one. */
  defaultSessionId(): string | null
  notify(message: string, kind: NoticeKind, ms: number): void
  /** Clears the pane's selection and lists it again. */
  finished(pane: PaneSide, sessionId: string | null): void
  now?: () => number
  cancelGraceMs?: number
}

export const DELETION_BUSY_TEXT = 'A deletion is already running in the background. Please wait or cancel it first.'

export function useBackgroundDeletion(host: BackgroundDeletionHost) {
  const now = host.now ?? Date.now
  const grace = host.cancelGraceMs ?? 1500
  const activeDeletion = ref<ActiveDeletion | null>(null)
  const pending = shallowRef<DeleteRequest | null>(null)

  const cancelledText = (title: string) => `Deletion of ${title} was cancelled`

  /** Opens the confirmation for a selection; refused while a deletion runs. */
  function requestDeletion(pane: PaneSide, files: readonly OpEntry[], sessionId?: string | null): boolean {
    if (files.length === 0) return false
    if (activeDeletion.value) {
      host.notify(DELETION_BUSY_TEXT, 'error', 4000)
      return false
    }
    pending.value = { pane, files: [...files], sessionId: sessionId ?? null }
    return true
  }
  function closeConfirm() {
    pending.value = null
  }

  async function confirmDeletion(useFastRm: boolean): Promise<void> {
    const req = pending.value
    pending.value = null
    if (!req || activeDeletion.value) return
    const sessionId = req.pane === 'remote' ? req.sessionId || host.defaultSessionId() : req.sessionId
    try {
      host.ensureTransferReady()
    } catch (err) {
      console.error('Failed to prepare deletion:', err)
    }
    const record: ActiveDeletion = {
      id: deletionId(now()), pane: req.pane, title: deletionTitle(req.files),
      totalCount: req.files.length, completedCount: 0, isCancelling: false, sessionId,
    }
    activeDeletion.value = record
    const live = () => (activeDeletion.value?.id === record.id ? activeDeletion.value : null)
    let cancelled = false
    try {
      for (let i = 0; i < req.files.length; i++) {
        if (live()?.isCancelling || !live()) {
          cancelled = true
          break
        }
        const e = req.files[i]!
        if (req.pane === 'local') await host.deleteLocalItem(e, true)
        else if (!sessionId) throw new Error('No active remote session is connected.')
        else await host.deleteRemoteItem(sessionId, e, record.id, true, useFastRm)
        const cur = live()
        if (cur) cur.completedCount = i + 1
      }
      // A deletion already ended by its cancel's grace period says nothing more.
      if (!live()) return
      if (cancelled) host.notify(cancelledText(record.title), 'success', 3500)
      else host.notify(`Successfully deleted ${record.title}`, 'success', 3500)
    } catch (err) {
      const text = errorText(err)
      if (!live()) return
      if (/cancel/i.test(text) || live()?.isCancelling) host.notify(cancelledText(record.title), 'success', 3500)
      else host.notify(`Delete failed: ${text}`, 'error', 8000)
    } finally {
      if (live()) {
        activeDeletion.value = null
        host.finished(req.pane, sessionId)
      }
    }
  }

  function cancelDeletion(): void {
    const d = activeDeletion.value
    if (!d || d.isCancelling) return
    d.isCancelling = true
    host.notify(`Cancelling deletion of ${d.title}...`, 'loading', 2500)
    invoke('sftp_cancel_transfer', { transferId: d.id }).catch((err) => console.error('Failed to cancel deletion:', err))
    const { id, pane, sessionId, title } = d
    setTimeout(() => {
      if (activeDeletion.value?.id !== id) return
      activeDeletion.value = null
      host.notify(cancelledText(title), 'success', 3500)
      host.finished(pane, sessionId)
    }, grace)
  }

  return { activeDeletion, pendingDeletion: pending, requestDeletion, closeConfirm, confirmDeletion, cancelDeletion }
}

export type BackgroundDeletionApi = ReturnType<typeof useBackgroundDeletion>
