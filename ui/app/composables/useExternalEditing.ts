// The browser's side of external edits: starting one from the context menu with its notices, the
// auto-upload notice with a fresh listing of the remote panes, and the notice of a kept copy.
import { onMounted, watch } from 'vue'
import { errorText } from '~/lib/bridge'
import { editorFromSettings, useExternalEditStore } from '~/stores/externalEdit'
import { useSettingsStore } from '~/stores/settings'

export const OPENING_NOTICE_MS = 2500
export const WATCHING_NOTICE_MS = 3500
export const FAILED_NOTICE_MS = 6000
export const SYNCED_NOTICE_MS = 3000
export const KEPT_NOTICE_MS = 8000

/** The notice of staged copies kept on stop because the server does not have their changes. */
export function keptCopiesNotice(paths: readonly string[]): string {
  return paths.length === 1
    ? `Changes not uploaded were kept in ${paths[0]}`
    : `Changes not uploaded were kept in ${paths.length} copies: ${paths.join(', ')}`
}

type Toast = (message: string, isError?: boolean, isLoading?: boolean, duration?: number) => void

export interface ExternalEditingHost {
  sessionId: () => string | null
  /** The left pane's session while it shows a server. */
  leftSessionId: () => string | null
  showToast: Toast
  closeMenus: () => void
  /** Lists the remote panes again (failures ignored). */
  refreshRemotePanes: () => void
}

export function useExternalEditing(host: ExternalEditingHost) {
  const store = useExternalEditStore()
  const settings = useSettingsStore()

  onMounted(() => {
    void store.init()
    const sid = host.sessionId()
    if (sid) void store.loadActiveEdits(sid)
  })

  watch(() => store.lastSyncNotification, (n) => {
    if (!n) return
    host.showToast(`Auto-uploaded: ${n.filename} (${n.time})`, false, false, SYNCED_NOTICE_MS)
    host.refreshRemotePanes()
  })

  watch(() => store.lastKeptCopies, (paths) => {
    if (paths?.length) host.showToast(keptCopiesNotice(paths), true, false, KEPT_NOTICE_MS)
  })

  /** "External Editor" of the context menu for a pane's file. */
  async function openInExternalEditor(name: string, remotePath: string, pane: 'local' | 'remote', sessionId?: string | null) {
    host.closeMenus()
    const sid = sessionId || (pane === 'local' ? host.leftSessionId() : null) || host.sessionId()
    if (!sid) return
    host.showToast(`Opening ${name} in external editor...`, false, true, OPENING_NOTICE_MS)
    try {
      await store.startEdit(sid, remotePath, editorFromSettings(settings.preferredExternalEditor, settings.customExternalEditorCommand))
      host.showToast(`Watching ${name} for external edits (auto-upload on save)`, false, false, WATCHING_NOTICE_MS)
    } catch (err) {
      console.error('Failed to open in external editor:', err)
      host.showToast(`Failed to open in external editor: ${errorText(err)}`, true, false, FAILED_NOTICE_MS)
    }
  }

  return { openInExternalEditor }
}
