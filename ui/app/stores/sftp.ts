// The dual-pane browser's shared state: the right pane's session, folder and listing (with a
// memory per session), the local folder and listing, a 60 s listing cache per side, the git
// status of both shown folders, the liveness probe, synchronized browsing and the short
// transfer notice. Every view reaches the browser through this one store.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { errorText, invoke } from '~/lib/bridge'
import type { EntryLike } from '~/lib/file-display'
import { isInsideListedSubfolder, type GitRepoStatus } from '~/lib/pane-rules'
import { local } from '~/lib/storage'
import { useFileOperations } from '~/composables/useFileOperations'
import { useTransferMachinery } from '~/composables/useTransferMachinery'
import { useSettingsStore } from '~/stores/settings'
import { useSshStore } from '~/stores/ssh'

export interface SftpFileEntry extends EntryLike {
  path: string
  is_symlink: boolean
  symlink_target?: string | null
  size: number
  modified: number
  permissions: number
  owner?: string | null
  group?: string | null
}

export interface LocalFileEntry extends EntryLike {
  path: string
  is_symlink: boolean
  symlink_target?: string | null
  size: number
  modified: number
}

export interface CacheEntry<T> {
  timestamp: number
  canonical: string
  entries: T[]
}

export interface TransferToast {
  message: string
  isError: boolean
  timestamp: number
}

export interface ListOptions {
  force?: boolean
  background?: boolean
}

export const CACHE_FRESH_MS = 60_000
export const BACKGROUND_REFRESH_MIN_MS = 1_500
export const LAST_LOCAL_PATH_KEY = 'tarnvale_last_local_path'
export const lastRemotePathKey = (sessionId: string) => `tarnvale_last_remote_path_${sessionId}`

export function normalizeCachePath(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '')
  return p === '' ? '/' : p
}
export const remoteCacheKey = (sessionId: string, path: string) => `${sessionId}:${normalizeCachePath(path)}`

/** The message of a failure as the panes show it. */
function failureMessage(err: unknown): string {
  return errorText(err)
}

export const useSftpStore = defineStore('sftp', () => {
  const now = () => Date.now()

  // Right pane (remote side).
  const currentSessionId = ref<string | null>(null)
  const remotePath = ref('.')
  const remoteFiles = shallowRef<SftpFileEntry[]>([])
  const isLoadingRemote = ref(false)
  const isBackgroundRefreshingRemote = ref(false)
  const remoteError = ref<string | null>(null)
  const remoteGitStatus = ref<GitRepoStatus | null>(null)
  const sessionRemotePaths = ref<Record<string, string>>({})
  const sessionRemoteFiles = shallowRef<Record<string, SftpFileEntry[]>>({})

  // Local side.
  const localPath = ref('')
  const localFiles = shallowRef<LocalFileEntry[]>([])
  const isLoadingLocal = ref(false)
  const isBackgroundRefreshingLocal = ref(false)
  const localError = ref<string | null>(null)
  const localGitStatus = ref<GitRepoStatus | null>(null)

  const localCache = new Map<string, CacheEntry<LocalFileEntry>>()
  const remoteCache = new Map<string, CacheEntry<SftpFileEntry>>()
  let localRequest = 0
  const remoteRequests = new Map<string, number>()

  const isSynchronizedBrowsing = ref(false)
  const transferToast = ref<TransferToast | null>(null)

  const isFresh = (e: CacheEntry<unknown>) => now() - e.timestamp < CACHE_FRESH_MS

  async function fetchLocalDir(path?: string | null, options: ListOptions = {}): Promise<boolean> {
    const request = ++localRequest
    const latest = () => request === localRequest
    const folder = path !== undefined && path !== null ? path : localPath.value || null
    const cached = !options.force && folder ? localCache.get(normalizeCachePath(folder)) : undefined
    let shownFromCache = false
    if (cached) {
      localPath.value = cached.canonical
      localFiles.value = cached.entries
      shownFromCache = true
      if (isFresh(cached)) {
        isLoadingLocal.value = false
        isBackgroundRefreshingLocal.value = false
        return true
      }
      isBackgroundRefreshingLocal.value = true
    } else if (options.background) {
      isBackgroundRefreshingLocal.value = true
    } else {
      isLoadingLocal.value = true
      localError.value = null
    }
    try {
      const [canonical, entries] = await invoke<[string, LocalFileEntry[]]>('sftp_list_local', { dirPath: folder ? folder : null })
      const record = { timestamp: now(), canonical, entries }
      if (folder) localCache.set(normalizeCachePath(folder), record)
      localCache.set(normalizeCachePath(canonical), record)
      if (latest()) {
        localPath.value = canonical
        localFiles.value = entries
        local.setItem(LAST_LOCAL_PATH_KEY, canonical)
        void fetchLocalGitStatus(canonical)
      }
      return true
    } catch (err) {
      console.error('Failed to list local directory:', err)
      if (latest() && !shownFromCache) localError.value = failureMessage(err)
      return false
    } finally {
      if (latest()) {
        isLoadingLocal.value = false
        isBackgroundRefreshingLocal.value = false
      }
    }
  }

  async function fetchRemoteDir(sessionId: string | null | undefined, path?: string | null, options: ListOptions = {}): Promise<void> {
    if (!sessionId) return
    const request = (remoteRequests.get(sessionId) ?? 0) + 1
    remoteRequests.set(sessionId, request)
    const latest = () => remoteRequests.get(sessionId) === request
    const isCurrent = () => currentSessionId.value === sessionId
    const folder = path !== undefined && path !== null ? path : remotePath.value || '.'
    const cached = !options.force && folder ? remoteCache.get(remoteCacheKey(sessionId, folder)) : undefined
    let shownFromCache = false
    if (cached) {
      sessionRemotePaths.value = { ...sessionRemotePaths.value, [sessionId]: cached.canonical }
      sessionRemoteFiles.value = { ...sessionRemoteFiles.value, [sessionId]: cached.entries }
      shownFromCache = true
      if (isCurrent()) {
        remotePath.value = cached.canonical
        remoteFiles.value = cached.entries
      }
      if (isFresh(cached)) {
        if (isCurrent()) {
          isLoadingRemote.value = false
          isBackgroundRefreshingRemote.value = false
        }
        return
      }
      if (isCurrent()) isBackgroundRefreshingRemote.value = true
    } else if (isCurrent()) {
      if (options.background) isBackgroundRefreshingRemote.value = true
      else {
        isLoadingRemote.value = true
        remoteError.value = null
      }
    }
    try {
      const [canonical, entries] = await invoke<[string, SftpFileEntry[]]>('sftp_list_remote', { sessionId, path: folder })
      const record = { timestamp: now(), canonical, entries }
      remoteCache.set(remoteCacheKey(sessionId, folder), record)
      remoteCache.set(remoteCacheKey(sessionId, canonical), record)
      if (!latest()) return
      sessionRemotePaths.value = { ...sessionRemotePaths.value, [sessionId]: canonical }
      sessionRemoteFiles.value = { ...sessionRemoteFiles.value, [sessionId]: entries }
      local.setItem(lastRemotePathKey(sessionId), canonical)
      if (isCurrent()) {
        remotePath.value = canonical
        remoteFiles.value = entries
        void fetchRemoteGitStatus(sessionId, canonical)
      }
    } catch (err) {
      console.error('Failed to list remote directory:', err)
      if (latest() && isCurrent() && !shownFromCache) remoteError.value = failureMessage(err)
    } finally {
      if (latest() && isCurrent()) {
        isLoadingRemote.value = false
        isBackgroundRefreshingRemote.value = false
      }
    }
  }

  async function initLocal(): Promise<void> {
    isLoadingLocal.value = true
    localError.value = null
    try {
      const remembered = local.getItem(LAST_LOCAL_PATH_KEY)
      let ok = false
      if (remembered) ok = await fetchLocalDir(remembered)
      if (!ok) {
        try {
          const home = await invoke<string>('sftp_get_default_local_path')
          await fetchLocalDir(home)
          localError.value = null
        } catch (err) {
          console.error('Failed to init local directory:', err)
          localError.value = failureMessage(err)
        }
      }
    } finally {
      isLoadingLocal.value = false
    }
  }

  async function switchSession(sessionId: string | null, initialPath?: string | null): Promise<void> {
    if (!sessionId) {
      currentSessionId.value = null
      remoteFiles.value = []
      remotePath.value = '.'
      remoteError.value = null
      remoteGitStatus.value = null
      return
    }
    currentSessionId.value = sessionId
    remoteError.value = null
    const rememberedPath = sessionRemotePaths.value[sessionId]
    const rememberedFiles = sessionRemoteFiles.value[sessionId]
    // The initial folder is for a session's first activation; later ones return where the user left.
    if (rememberedPath && rememberedFiles) {
      remotePath.value = rememberedPath
      remoteFiles.value = rememberedFiles
      void fetchRemoteGitStatus(sessionId, rememberedPath)
      void fetchRemoteDir(sessionId, rememberedPath)
      return
    }
    const folder = initialPath || local.getItem(lastRemotePathKey(sessionId)) || '.'
    remotePath.value = folder
    remoteFiles.value = []
    await fetchRemoteDir(sessionId, folder)
  }

  function clearSession(sessionId: string): void {
    const { [sessionId]: _p, ...paths } = sessionRemotePaths.value
    sessionRemotePaths.value = paths
    const { [sessionId]: _f, ...files } = sessionRemoteFiles.value
    sessionRemoteFiles.value = files
    remoteRequests.delete(sessionId)
    invalidateRemoteCache(sessionId)
    if (currentSessionId.value === sessionId) void switchSession(null)
  }

  function invalidateRemoteCache(sessionId?: string | null, path?: string | null): void {
    if (!sessionId) {
      remoteCache.clear()
      return
    }
    if (path === undefined || path === null) {
      const prefix = `${sessionId}:`
      for (const key of [...remoteCache.keys()]) if (key.startsWith(prefix)) remoteCache.delete(key)
      return
    }
    remoteCache.delete(remoteCacheKey(sessionId, path))
  }

  function invalidateLocalCache(path?: string | null): void {
    if (path === undefined || path === null) localCache.clear()
    else localCache.delete(normalizeCachePath(path))
  }

  function clearAllCache(): void {
    localCache.clear()
    remoteCache.clear()
  }

  async function fetchLocalGitStatus(path?: string | null): Promise<void> {
    const p = path || localPath.value
    if (!p) return
    try {
      localGitStatus.value = await invoke<GitRepoStatus>('sftp_get_git_status', { path: p })
    } catch {
      localGitStatus.value = null
    }
  }

  async function fetchRemoteGitStatus(sessionId: string | null | undefined, path?: string | null): Promise<void> {
    if (!sessionId) return
    const p = path || remotePath.value
    try {
      remoteGitStatus.value = await invoke<GitRepoStatus>('sftp_get_remote_git_status', { sessionId, path: p })
    } catch {
      remoteGitStatus.value = null
    }
  }

  async function checkSessionHealth(sessionId: string): Promise<boolean> {
    try {
      return (await invoke<boolean>('sftp_ping', { sessionId })) === true
    } catch {
      return false
    }
  }

  function toggleSynchronizedBrowsing(): void {
    isSynchronizedBrowsing.value = !isSynchronizedBrowsing.value
  }

  function triggerTransferToast(message: string, isError = false): void {
    transferToast.value = { message, isError, timestamp: now() }
  }

  // Relisting after a transfer into a shown folder: at most once per 1.5 s and side, and not
  // for a change inside a sub-folder the listing already shows.
  let lastLocalBackground = -Infinity
  let lastRemoteBackground = -Infinity
  function triggerBackgroundLocalRefresh(changedPath?: string | null): void {
    if (!localPath.value) return
    if (isInsideListedSubfolder(localPath.value, changedPath, localFiles.value)) return
    const t = now()
    if (t - lastLocalBackground < BACKGROUND_REFRESH_MIN_MS) return
    lastLocalBackground = t
    invalidateLocalCache(localPath.value)
    void fetchLocalDir(localPath.value, { force: true, background: true }).catch(() => {})
  }
  function triggerBackgroundRemoteRefresh(sessionId: string, changedPath?: string | null): void {
    if (sessionId !== currentSessionId.value || !remotePath.value) return
    if (isInsideListedSubfolder(remotePath.value, changedPath, remoteFiles.value)) return
    const t = now()
    if (t - lastRemoteBackground < BACKGROUND_REFRESH_MIN_MS) return
    lastRemoteBackground = t
    invalidateRemoteCache(sessionId, remotePath.value)
    void fetchRemoteDir(sessionId, remotePath.value, { force: true, background: true }).catch(() => {})
  }

  const browserState = {
    currentSessionId, remotePath, remoteFiles, isLoadingRemote, isBackgroundRefreshingRemote, remoteError,
    remoteGitStatus, sessionRemotePaths, sessionRemoteFiles,
    localPath, localFiles, isLoadingLocal, isBackgroundRefreshingLocal, localError, localGitStatus,
    isSynchronizedBrowsing, transferToast,
    fetchLocalDir, fetchRemoteDir, initLocal, switchSession, clearSession, invalidateRemoteCache,
    invalidateLocalCache, clearAllCache, fetchLocalGitStatus, fetchRemoteGitStatus, checkSessionHealth,
    toggleSynchronizedBrowsing, triggerTransferToast,
  }

  // The transfer machinery (folder progress, queue core, conflict policy, pipeline) works on
  // this state; the file operations and the clipboard follow it.
  const ssh = useSshStore()
  const settings = useSettingsStore()
  const machinery = useTransferMachinery({
    sessions: () => ssh.sessions,
    localPath: () => localPath.value,
    currentSessionId: () => currentSessionId.value,
    currentRemotePath: () => remotePath.value,
    sessionRemotePath: (id) => sessionRemotePaths.value[id],
    initLocal,
    fetchLocalDir,
    fetchRemoteDir,
    invalidateLocalCache,
    invalidateRemoteCache,
    triggerBackgroundLocalRefresh,
    triggerBackgroundRemoteRefresh,
    triggerTransferToast,
    ftpTransferMode: () => settings.ftpTransferMode,
    ignoreEnabled: () => settings.enableTransferIgnoreFilter,
    ignorePatterns: () => [...settings.transferIgnorePatterns],
    matchIgnore: (name) => settings.getMatchedIgnorePattern(name),
    resolveSession: (id) => ssh.resolveSession(id),
  })
  const fileOperations = useFileOperations({
    localPath: () => localPath.value,
    currentSessionId: () => currentSessionId.value,
    currentRemotePath: () => remotePath.value,
    sessionRemotePath: (id) => (id === currentSessionId.value ? remotePath.value : sessionRemotePaths.value[id]),
    fetchLocalDir,
    fetchRemoteDir,
    invalidateLocalCache,
    invalidateRemoteCache,
    startBatchUpload: machinery.startBatchUpload,
    startBatchDownload: machinery.startBatchDownload,
    startBatchRemoteToRemoteTransfer: machinery.startBatchRemoteToRemoteTransfer,
    rowWatchers: machinery.rowWatchers,
    isCancellingAll: machinery.isCancellingAll,
    lastCancelAt: machinery.lastCancelAt,
  })

  return { ...browserState, ...machinery, ...fileOperations }
})
