// Assembles the transfer machinery inside the `sftp` store: folder progress records, the queue
// core, the conflict policy and the pipeline, in that order, and returns their members flat.
import { useConflictPolicy } from './useConflictPolicy'
import { usePipelineFolderProgress, useTransferPipeline, type PipelineHost } from './useTransferPipeline'
import { useTransferQueue, type TransferQueueOptions } from './useTransferQueue'

export function useTransferMachinery(host: PipelineHost, queueOptions: Omit<TransferQueueOptions, 'clearFolderProgress'> = {}) {
  const folders = usePipelineFolderProgress()
  folders.listenCrawlProgress()
  const queue = useTransferQueue({ ...queueOptions, clearFolderProgress: folders.clearFolderProgress })
  const policy = useConflictPolicy()
  const pipeline = useTransferPipeline({ queue, policy, host, folders })
  return {
    activeFolderUpload: folders.activeFolderUpload,
    activeFolderDownload: folders.activeFolderDownload,
    ...queue,
    ...policy,
    ...pipeline,
  }
}
