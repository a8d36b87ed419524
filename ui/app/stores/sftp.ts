// Browser state: which session the dual-pane browser shows. The panes and the transfer
// machinery build on this store.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useTransferMachinery } from '~/composables/useTransferMachinery'
import { useSettingsStore } from '~/stores/settings'
import { useSshStore } from '~/stores/ssh'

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

  const ssh = useSshStore()
  const settings = useSettingsStore()
  const machinery = useTransferMachinery({
    sessions: () => ssh.sessions,
    localPath: () => '',
    currentSessionId: () => currentSessionId.value,
    currentRemotePath: () => '',
    sessionRemotePath: (id) => defaultRemotePaths.value[id],
    initLocal: async () => undefined,
    fetchLocalDir: async () => true,
    fetchRemoteDir: async () => undefined,
    invalidateLocalCache: () => undefined,
    invalidateRemoteCache: () => undefined,
    triggerBackgroundLocalRefresh: () => undefined,
    triggerBackgroundRemoteRefresh: () => undefined,
    triggerTransferToast: () => undefined,
    ftpTransferMode: () => settings.ftpTransferMode,
    ignoreEnabled: () => settings.enableTransferIgnoreFilter,
    ignorePatterns: () => [...settings.transferIgnorePatterns],
    matchIgnore: (name) => settings.getMatchedIgnorePattern(name),
  })

  return { currentSessionId, defaultRemotePaths, switchSession, clearSession, ...machinery }
})
