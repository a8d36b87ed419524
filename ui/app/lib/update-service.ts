// What the page knows of the update service (the back end holds the address itself).

/** Host name shown in the status line while checking; matches the build's update endpoint. */
export const UPDATE_SERVICE_HOST = 'updates.tarnvale.com'

/** Built-in version shown until the shell reports its own. */
export const BUILT_IN_VERSION = '1.0.5'

export const AUTO_CHECK_KEY = 'tarnvale_auto_check_updates'
export const DISMISSED_VERSION_KEY = 'tarnvale_dismissed_update_version'

/** How long "installing" stays shown after the back end has answered. */
export const INSTALLING_CLEAR_MS = 1200

export interface UpdateCheckResult {
  updateAvailable: boolean
  currentVersion: string
  latestVersion: string
  downloadUrl: string | null
  notes: string | null
  pubDate: string | null
  signature: string | null
  platform: string
  arch: string
}

export interface UpdateDownloadProgress {
  downloadedBytes: number
  totalBytes: number
  percent: number
  phase: string
  message: string
}

/** Byte counts for the progress line: B and KB without decimals, MB and GB with one. */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  const digits = unit >= 2 ? 1 : 0
  return `${value.toFixed(digits)} ${units[unit]}`
}
