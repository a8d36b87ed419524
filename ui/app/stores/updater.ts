// Update state read by the title bar. Checking and installing build on this store.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export const useUpdaterStore = defineStore('updater', () => {
  const latestVersion = ref('')
  const updateAvailable = ref(false)
  const dismissedVersion = ref('')
  const autoCheckEnabled = ref(false)
  const showHeaderUpdateBadge = computed(() => updateAvailable.value && !!latestVersion.value && dismissedVersion.value !== latestVersion.value)

  async function checkForUpdates(_opts: { silent?: boolean } = {}): Promise<void> {
    /* no update service wired in yet */
  }

  function dismissVersion(version: string) {
    dismissedVersion.value = version
  }

  return { latestVersion, updateAvailable, dismissedVersion, autoCheckEnabled, showHeaderUpdateBadge, checkForUpdates, dismissVersion }
})
