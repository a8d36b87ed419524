// Update check, download and installation: asks the back end, remembers the answer, lets the user
// dismiss a version, and follows the download's progress events.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { errorText, getVersion, invoke, isInProgram, listen } from '~/lib/bridge'
import { local } from '~/lib/storage'
import {
  AUTO_CHECK_KEY, BUILT_IN_VERSION, DISMISSED_VERSION_KEY, INSTALLING_CLEAR_MS, UPDATE_SERVICE_HOST,
  type UpdateCheckResult, type UpdateDownloadProgress,
} from '~/lib/update-service'

function failureText(err: unknown, fallback: string): string {
  const text = err === undefined || err === null ? '' : errorText(err)
  return text || fallback
}

export const useUpdaterStore = defineStore('updater', () => {
  const checking = ref(false)
  const downloading = ref(false)
  const installing = ref(false)
  const updateAvailable = ref(false)
  const currentVersion = ref(BUILT_IN_VERSION)
  const latestVersion = ref<string | null>(null)
  const downloadUrl = ref<string | null>(null)
  const releaseNotes = ref<string | null>(null)
  const pubDate = ref<string | null>(null)
  const signature = ref<string | null>(null)
  const platform = ref('')
  const arch = ref('')
  const downloadedBytes = ref(0)
  const totalBytes = ref(0)
  const progressPercent = ref(0)
  const statusMessage = ref<string | null>(null)
  const errorMessage = ref<string | null>(null)
  const lastCheckedAt = ref<number | null>(null)
  const autoCheckOnStartup = ref(local.getItem(AUTO_CHECK_KEY) !== 'false')
  const dismissedVersion = ref<string | null>(local.getItem(DISMISSED_VERSION_KEY))

  watch(autoCheckOnStartup, (on) => local.setItem(AUTO_CHECK_KEY, on ? 'true' : 'false'), { flush: 'sync' })
  watch(dismissedVersion, (v) => {
    if (v === null) local.removeItem(DISMISSED_VERSION_KEY)
    else local.setItem(DISMISSED_VERSION_KEY, v)
  }, { flush: 'sync' })

  const showHeaderUpdateBadge = computed(
    () => updateAvailable.value && !!latestVersion.value && latestVersion.value !== dismissedVersion.value,
  )

  if (isInProgram()) {
    getVersion()
      .then((v) => {
        if (v) currentVersion.value = v
      })
      .catch((err) => console.error('Failed to read live app version:', err))
  }

  let listening: Promise<void> | null = null
  function onProgress(p: UpdateDownloadProgress) {
    downloadedBytes.value = p.downloadedBytes
    totalBytes.value = p.totalBytes
    progressPercent.value = p.percent
    statusMessage.value = p.message
    switch (p.phase) {
      case 'downloading':
      case 'extracting':
        downloading.value = true
        installing.value = false
        break
      case 'installing':
        downloading.value = false
        installing.value = true
        break
      case 'completed':
      case 'cancelled':
      case 'error':
        downloading.value = false
        installing.value = false
        break
    }
  }
  function ensureProgressListener(): Promise<void> {
    if (!isInProgram()) return Promise.resolve()
    if (!listening) {
      listening = listen<UpdateDownloadProgress>('app:update-progress', (e) => onProgress(e.payload))
        .then(() => undefined)
        .catch((err) => {
          console.error('Failed to listen to app:update-progress:', err)
          listening = null
        })
    }
    return listening
  }

  async function checkForUpdates(opts: { silent?: boolean } = {}): Promise<UpdateCheckResult | null> {
    const silent = !!opts.silent
    if (checking.value || downloading.value || installing.value) return null
    checking.value = true
    errorMessage.value = null
    if (!silent) statusMessage.value = `Checking ${UPDATE_SERVICE_HOST} for updates...`
    try {
      await ensureProgressListener()
      const r = await invoke<UpdateCheckResult>('app_check_for_updates')
      if (r.currentVersion) currentVersion.value = r.currentVersion
      latestVersion.value = r.latestVersion || null
      updateAvailable.value = r.updateAvailable
      downloadUrl.value = r.downloadUrl
      releaseNotes.value = r.notes
      pubDate.value = r.pubDate
      signature.value = r.signature
      platform.value = r.platform
      arch.value = r.arch
      lastCheckedAt.value = Date.now()
      if (r.updateAvailable) {
        if (!silent) dismissedVersion.value = null
        statusMessage.value = `Update v${latestVersion.value} is ready to install.`
      } else {
        statusMessage.value = `Tarnvale v${currentVersion.value} is up to date.`
      }
      return r
    } catch (err) {
      if (!silent) {
        errorMessage.value = failureText(err, 'Unable to check for updates.')
        statusMessage.value = null
      }
      return null
    } finally {
      checking.value = false
    }
  }

  async function downloadAndInstallUpdate(): Promise<boolean> {
    if (!downloadUrl.value || downloading.value || installing.value) return false
    errorMessage.value = null
    downloading.value = true
    installing.value = false
    downloadedBytes.value = 0
    totalBytes.value = 0
    progressPercent.value = 0
    const version = latestVersion.value || 'latest'
    statusMessage.value = `Starting download for Tarnvale v${version}...`
    try {
      await ensureProgressListener()
      await invoke<string>('app_download_and_install_update', {
        downloadUrl: downloadUrl.value,
        version,
        signature: signature.value,
      })
      downloading.value = false
      // An application image restarts the program shortly after this answer.
      setTimeout(() => {
        installing.value = false
      }, INSTALLING_CLEAR_MS)
      return true
    } catch (err) {
      const text = failureText(err, 'Update installation failed.')
      downloading.value = false
      installing.value = false
      if (!text.toLowerCase().includes('cancelled')) errorMessage.value = text
      return false
    }
  }

  async function cancelDownload(): Promise<void> {
    if (!downloading.value) return
    try {
      await invoke('app_cancel_update_download')
    } catch {
      /* the download ends by itself */
    }
    downloading.value = false
    installing.value = false
  }

  function dismissUpdate() {
    if (latestVersion.value) dismissedVersion.value = latestVersion.value
  }

  // The title bar's names for the same switch and dismissal.
  const autoCheckEnabled = computed(() => autoCheckOnStartup.value)
  function dismissVersion(_version?: string | null) {
    dismissUpdate()
  }

  return {
    checking, downloading, installing, updateAvailable, currentVersion, latestVersion, downloadUrl, releaseNotes,
    pubDate, signature, platform, arch, downloadedBytes, totalBytes, progressPercent, statusMessage, errorMessage,
    lastCheckedAt, autoCheckOnStartup, dismissedVersion, showHeaderUpdateBadge, autoCheckEnabled,
    checkForUpdates, downloadAndInstallUpdate, cancelDownload, dismissUpdate, dismissVersion,
  }
})
