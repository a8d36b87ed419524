// The split between the two panes: the left share (stored), the divider drag and the stacked
// layout of a narrow split area.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { readStoredShare, splitShare } from '~/lib/pane-rules'
import { local } from '~/lib/storage'

const LEFT_SHARE_KEY = 'tarnvale_left_pane_percent'
const STACK_BELOW_PX = 760

export function useSplitPanes(splitArea: Ref<HTMLElement | null>) {
  const leftShare = ref(readStoredShare(local.getItem(LEFT_SHARE_KEY)))
  const resizing = ref(false)
  const stacked = ref(false)

  function onDividerDown(e: MouseEvent) {
    e.preventDefault()
    resizing.value = true
    document.body.style.cursor = stacked.value ? 'row-resize' : 'col-resize'
    document.body.style.userSelect = 'none'
    window.addEventListener('mousemove', onDividerMove)
    window.addEventListener('mouseup', onDividerUp)
  }
  function onDividerMove(e: MouseEvent) {
    const el = splitArea.value
    if (!el) return
    const r = el.getBoundingClientRect()
    const share = stacked.value ? splitShare(e.clientY - r.top, r.height) : splitShare(e.clientX - r.left, r.width)
    if (share !== null) leftShare.value = share
  }
  function endDrag() {
    window.removeEventListener('mousemove', onDividerMove)
    window.removeEventListener('mouseup', onDividerUp)
    document.body.style.cursor = ''
    document.body.style.userSelect = ''
  }
  function onDividerUp() {
    resizing.value = false
    endDrag()
    local.setItem(LEFT_SHARE_KEY, String(leftShare.value))
  }
  function resetSplit() {
    leftShare.value = 50
    local.setItem(LEFT_SHARE_KEY, '50')
  }
  let observer: ResizeObserver | null = null
  onMounted(() => {
    if (splitArea.value && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver((entries) => {
        const w = entries[0]?.contentRect.width ?? 0
        if (w > 0) stacked.value = w < STACK_BELOW_PX
      })
      observer.observe(splitArea.value)
    }
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    endDrag()
  })

  return { leftShare, resizing, stacked, onDividerDown, resetSplit }
}
