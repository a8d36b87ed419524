// The browser's one notice at a time: a new toast replaces the shown one and restarts its timer.
// Transfer progress clears a toast that is not an error.
import { computed, onBeforeUnmount, ref, watch } from 'vue'
import { useSftpStore } from '~/stores/sftp'

export const TOAST_MS = 3500
export const TRANSFER_TOAST_MS = 4500

export interface Toast {
  message: string
  isError: boolean
  isLoading: boolean
}

export function useBrowserToast() {
  const sftp = useSftpStore()
  const toast = ref<Toast | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null

  function showToast(message: string, isError = false, isLoading = false, duration = TOAST_MS) {
    toast.value = { message, isError, isLoading }
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      toast.value = null
      timer = null
    }, duration)
  }
  function dismissToast() {
    if (timer) clearTimeout(timer)
    timer = null
    toast.value = null
  }
  /** A batch transfer starts: a notice that is not an error gives way to the queue. */
  function clearSuccessToast() {
    if (toast.value && !toast.value.isError) dismissToast()
  }

  watch(
    () => sftp.transferToast,
    (t) => {
      if (t) showToast(t.message, t.isError, false, TRANSFER_TOAST_MS)
    },
  )
  watch(
    () => [sftp.activeFolderUpload, sftp.activeFolderDownload, sftp.activeTransfers.length] as const,
    ([up, down, active]) => {
      if (!up && !down && active === 0) return
      clearSuccessToast()
      sftp.transferToast = null
    },
  )

  const toastColor = computed(() =>
    toast.value?.isError ? 'var(--color-danger, #f38ba8)' : toast.value?.isLoading ? 'var(--color-accent)' : 'var(--color-success, #a6e3a1)',
  )
  const toastIcon = computed(() => {
    const t = toast.value
    if (!t) return ''
    const lower = t.message.toLowerCase()
    if (lower.includes('download')) return 'download'
    if (lower.includes('upload')) return 'upload'
    if (t.isLoading) return 'spinner'
    return t.isError ? 'error' : 'check'
  })

  onBeforeUnmount(() => {
    if (timer) clearTimeout(timer)
  })

  return { toast, showToast, dismissToast, clearSuccessToast, toastColor, toastIcon }
}
