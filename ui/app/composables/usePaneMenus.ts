// The drop-down menus of a file pane's header and path row: the source menu (closed by a click
// outside it), the bookmark list and the WSL distribution list read from the back end.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { invoke } from '~/lib/bridge'

export function usePaneMenus(on: { navigateTo(path: string): void; switchSource(source: string): void }) {
  const sourceMenuOpen = ref(false)
  const bookmarkListOpen = ref(false)
  const distroMenuOpen = ref(false)
  const distros = ref<string[]>([])
  const scanningDistros = ref(false)

  async function toggleDistroMenu() {
    distroMenuOpen.value = !distroMenuOpen.value
    bookmarkListOpen.value = false
    if (!distroMenuOpen.value) return
    scanningDistros.value = true
    try {
      const list = await invoke<string[]>('sftp_get_wsl_distros')
      distros.value = Array.isArray(list) ? list : []
    } catch (err) {
      console.error('Failed to get WSL distros:', err)
      distros.value = []
    } finally {
      scanningDistros.value = false
    }
  }
  function chooseDistro(path: string) {
    distroMenuOpen.value = false
    on.navigateTo(path)
  }
  function chooseSource(source: string) {
    sourceMenuOpen.value = false
    on.switchSource(source)
  }
  function chooseBookmark(path: string) {
    bookmarkListOpen.value = false
    on.navigateTo(path)
  }
  function closeAllDropdowns() {
    distroMenuOpen.value = false
    bookmarkListOpen.value = false
    sourceMenuOpen.value = false
  }
  // The source menu closes on a click anywhere outside it.
  const sourceMenuEl = ref<HTMLElement | null>(null)
  function onDocClick(e: MouseEvent) {
    if (sourceMenuOpen.value && sourceMenuEl.value && !sourceMenuEl.value.contains(e.target as Node)) sourceMenuOpen.value = false
  }
  onMounted(() => document.addEventListener('mousedown', onDocClick, true))
  onBeforeUnmount(() => document.removeEventListener('mousedown', onDocClick, true))

  return {
    sourceMenuOpen, bookmarkListOpen, distroMenuOpen, distros, scanningDistros, sourceMenuEl,
    toggleDistroMenu, chooseDistro, chooseSource, chooseBookmark, closeAllDropdowns,
  }
}

export type PaneMenus = ReturnType<typeof usePaneMenus>
