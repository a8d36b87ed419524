// Draws only a window of a long entry table: spacer rows above and below stand for the rows
// left out, so the scroll bar behaves as if every row were present.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'

export const VIRTUAL_THRESHOLD = 150
export const OVERSCAN = 30
export const MIN_VIEWPORT = 420
export const MIN_ROW_HEIGHT = 16
export const MAX_ROW_HEIGHT = 120
export const DEFAULT_HEADER_OFFSET = 30
const NO_HEADER_HEIGHT = 28

export interface RowWindow {
  isVirtualized: boolean
  startIndex: number
  endIndex: number
  topSpacerHeight: number
  bottomSpacerHeight: number
}

export function estimateRowHeight(fontSize: unknown, density: unknown): number {
  const n = Number(fontSize)
  const size = Number.isFinite(n) && n > 0 ? n : 12
  const base = Math.max(16, Math.round(size * 1.45))
  return base + (density === 'compact' ? 4 : density === 'relaxed' ? 12 : 8)
}

export function computeRowWindow(count: number, scrollTop: number, viewportHeight: number, rowHeight: number): RowWindow {
  if (count <= VIRTUAL_THRESHOLD || !(rowHeight > 0)) {
    return { isVirtualized: false, startIndex: 0, endIndex: Math.max(0, count), topSpacerHeight: 0, bottomSpacerHeight: 0 }
  }
  const top = Math.max(0, scrollTop)
  const view = Math.max(viewportHeight, MIN_VIEWPORT)
  const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN)
  const span = Math.ceil(view / rowHeight) + 2 * OVERSCAN
  const start = Math.min(first, Math.max(0, count - 1))
  const end = Math.min(count, start + span)
  return {
    isVirtualized: true,
    startIndex: start,
    endIndex: end,
    topSpacerHeight: Math.round(start * rowHeight),
    bottomSpacerHeight: Math.max(0, Math.round((count - end) * rowHeight)),
  }
}

/** The scroll position that brings a row into view, or null when nothing is to do. */
export function computeScrollTarget(
  index: number, count: number, scrollTop: number, viewportHeight: number, rowHeight: number,
  headerOffset = DEFAULT_HEADER_OFFSET,
): number | null {
  if (index < 0) return scrollTop > 0 ? 0 : null
  if (!(count > 0) || !(rowHeight > 0)) return null
  const rowTop = headerOffset + Math.min(Math.max(index, 0), count - 1) * rowHeight
  const rowBottom = rowTop + rowHeight
  const span = Math.max(viewportHeight, rowHeight * 6)
  const visibleTop = scrollTop + headerOffset
  const visibleBottom = scrollTop + span
  if (rowTop < visibleTop) return Math.max(0, Math.floor(rowTop - headerOffset))
  if (rowBottom > visibleBottom) return Math.max(0, Math.ceil(rowBottom - span))
  return null
}

export function useVirtualRows<T>(opts: {
  items: Ref<readonly T[]>
  scrollContainerRef: Ref<HTMLElement | null>
  estimatedRowHeight: Ref<number>
  resetKey: Ref<unknown>
}) {
  const scrollTop = ref(0)
  const viewportHeight = ref(600)
  const measuredRowHeight = ref<number | null>(null)

  const rowHeight = computed(() => {
    const m = measuredRowHeight.value
    return m !== null && m >= MIN_ROW_HEIGHT && m <= MAX_ROW_HEIGHT ? m : opts.estimatedRowHeight.value
  })

  const windowState = computed(() => computeRowWindow(opts.items.value.length, scrollTop.value, viewportHeight.value, rowHeight.value))

  const visibleRows = computed(() => {
    const w = windowState.value
    const list = opts.items.value
    const out: Array<{ item: T; index: number }> = []
    for (let i = w.startIndex; i < w.endIndex; i++) out.push({ item: list[i]!, index: i })
    return out
  })

  function measure() {
    const el = opts.scrollContainerRef.value
    const row = el?.querySelector<HTMLElement>('tbody tr.file-row:not(#local-row-parent):not(#remote-row-parent)')
    const h = row?.getBoundingClientRect().height ?? 0
    if (h > 0) measuredRowHeight.value = h
  }
  const measureNextUpdate = () => void nextTick(measure)

  function handleTableScroll(e?: Event) {
    const el = (e?.currentTarget as HTMLElement | null) ?? opts.scrollContainerRef.value
    if (!el) return
    scrollTop.value = el.scrollTop
    if (el.clientHeight > 0) viewportHeight.value = el.clientHeight
    if (measuredRowHeight.value === null) measure()
  }

  function scrollToIndex(index: number) {
    const el = opts.scrollContainerRef.value
    if (!windowState.value.isVirtualized) {
      if (index < 0 && el && el.scrollTop > 0) {
        el.scrollTop = 0
        scrollTop.value = 0
      }
      return
    }
    if (!el) return
    const header = el.querySelector<HTMLElement>('thead')
    const parent = el.querySelector<HTMLElement>('#local-row-parent, #remote-row-parent')
    const offset = (header ? header.getBoundingClientRect().height : NO_HEADER_HEIGHT) + (parent ? parent.getBoundingClientRect().height : 0)
    const viewport = el.clientHeight > 0 ? el.clientHeight : viewportHeight.value
    const target = computeScrollTarget(index, opts.items.value.length, el.scrollTop, viewport, rowHeight.value, offset)
    if (target !== null) {
      el.scrollTop = target
      scrollTop.value = target
    }
  }

  watch(opts.estimatedRowHeight, () => {
    measuredRowHeight.value = null
    measureNextUpdate()
  })
  watch(opts.resetKey, () => {
    scrollTop.value = 0
    const el = opts.scrollContainerRef.value
    if (el) el.scrollTop = 0
    measureNextUpdate()
  })
  watch(
    () => opts.items.value.length,
    (n, old) => {
      if (n > VIRTUAL_THRESHOLD && (old ?? 0) <= VIRTUAL_THRESHOLD && measuredRowHeight.value === null) measureNextUpdate()
    },
  )

  let observer: ResizeObserver | null = null
  watch(
    opts.scrollContainerRef,
    (el) => {
      observer?.disconnect()
      observer = null
      if (!el || typeof ResizeObserver === 'undefined') return
      observer = new ResizeObserver((entries) => {
        const h = entries[0]?.contentRect.height ?? 0
        if (h > 0) viewportHeight.value = h
      })
      observer.observe(el)
      measureNextUpdate()
    },
    { immediate: true },
  )
  onMounted(measureNextUpdate)
  onBeforeUnmount(() => observer?.disconnect())

  return { windowState, visibleRows, handleTableScroll, scrollToIndex, rowHeight }
}
