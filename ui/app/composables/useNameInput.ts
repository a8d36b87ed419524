// The first input of a name dialog: focused and selected after the next render and again
// 50 ms later, so that a late layout change cannot take the focus away; the second time leaves
// an input that still holds the focus alone, so that nothing typed meanwhile is selected over.
import { nextTick, watch, type Ref } from 'vue'

export function focusAndSelect(input: Ref<HTMLInputElement | null>, range?: () => [number, number], again = true): void {
  const apply = (late = false) => {
    const el = input.value
    if (!el || (late && document.activeElement === el)) return
    el.focus()
    if (range) el.setSelectionRange(...range())
    else el.select()
  }
  void nextTick(() => apply())
  if (again) setTimeout(() => apply(true), 50)
}

/** Fills the dialog when it shows, then focuses its input. */
export function useNameInput(show: () => boolean, input: Ref<HTMLInputElement | null>, fill: () => void, range?: () => [number, number], again = true): void {
  watch(show, (v) => {
    if (!v) return
    fill()
    focusAndSelect(input, range, again)
  }, { immediate: true })
}
