// The folder cards' progress records of the pipeline, and the crawl progress they follow.
import { ref } from 'vue'
import { listen, type UnlistenFn } from '~/lib/bridge'
import type { FolderTransferProgress } from './useTransferPipeline'

export function usePipelineFolderProgress() {
  const activeFolderUpload = ref<FolderTransferProgress | null>(null)
  const activeFolderDownload = ref<FolderTransferProgress | null>(null)
  function clearFolderProgress() {
    activeFolderUpload.value = null
    activeFolderDownload.value = null
  }
  let unlisten: UnlistenFn | null = null
  function listenCrawlProgress() {
    listen<{ scan_type: string; files: number; directories: number }>('sftp:crawl:progress', ({ payload }) => {
      const rec = payload?.scan_type === 'upload' ? activeFolderUpload.value : payload?.scan_type === 'download' ? activeFolderDownload.value : null
      if (!rec || !rec.isScanning) return
      rec.totalFiles = Math.max(rec.totalFiles, Number(payload.files) || 0)
      rec.totalFolders = Math.max(rec.totalFolders, Number(payload.directories) || 0)
    })
      .then((u) => (unlisten = u))
      .catch((err) => console.error('Failed to listen to crawl progress:', err))
  }
  return { activeFolderUpload, activeFolderDownload, clearFolderProgress, listenCrawlProgress, stopListening: () => unlisten?.() }
}

export type FolderProgressApi = ReturnType<typeof usePipelineFolderProgress>
