// The width of an element, followed while it is mounted (0 until first measured).
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export function useElementWidth(el: Ref<HTMLElement | null>) {
  const width = ref(0)
  let observer: ResizeObserver | null = null
  onMounted(() => {
    if (el.value && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver((entries) => (width.value = entries[0]?.contentRect.width ?? 0))
      observer.observe(el.value)
    }
  })
  onBeforeUnmount(() => observer?.disconnect())
  return width
}
