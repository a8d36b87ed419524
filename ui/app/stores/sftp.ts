// Browser state: which session the dual-pane browser shows. The panes and the transfer
// machinery build on this store.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useSftpStore = defineStore('sftp', () => {
  const currentSessionId = ref<string | null>(null)
  const defaultRemotePaths = ref<Record<string, string>>({})

  function switchSession(sessionId: string | null, defaultRemotePath?: string) {
    currentSessionId.value = sessionId
    if (sessionId && defaultRemotePath) defaultRemotePaths.value = { ...defaultRemotePaths.value, [sessionId]: defaultRemotePath }
  }

  function clearSession(sessionId: string) {
    if (currentSessionId.value === sessionId) currentSessionId.value = null
    const { [sessionId]: _gone, ...rest } = defaultRemotePaths.value
    defaultRemotePaths.value = rest
  }

  return { currentSessionId, defaultRemotePaths, switchSession, clearSession }
})
