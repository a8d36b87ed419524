// The current theme and the user's imported themes.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { errorText, invoke } from '~/lib/bridge'
import { local } from '~/lib/storage'
import { THEME_PRESETS } from '~/lib/theme-presets'
import { applyThemeToDom, buildCustomTheme, exportThemeText, isLightTheme, type ThemeRecord } from '~/lib/themes'

const CUSTOM_KEY = 'tarnvale_custom_themes'
const ID_KEY = 'tarnvale_theme_id'

function loadCustomThemes(): ThemeRecord[] {
  const raw = local.getItem(CUSTOM_KEY)
  if (!raw) return []
  try {
    const parsed = JSON.parse(raw)
    return Array.isArray(parsed) ? parsed : []
  } catch (err) {
    console.error('Failed to load custom themes from localStorage:', err)
    return []
  }
}

function downloadText(text: string, fileName: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }))
  try {
    const a = document.createElement('a')
    a.href = url
    a.download = fileName
    document.body.appendChild(a)
    a.click()
    a.remove()
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 0)
  }
}

export const useThemeStore = defineStore('theme', () => {
  const customThemes = ref<ThemeRecord[]>(loadCustomThemes())
  const currentThemeId = ref(local.getItem(ID_KEY) || 'default')
  const allThemes = computed(() => [...THEME_PRESETS, ...customThemes.value])
  const currentTheme = computed<ThemeRecord>(() => allThemes.value.find((t) => t.id === currentThemeId.value) ?? THEME_PRESETS[0]!)
  const isCurrentThemeLight = computed(() => isLightTheme(currentTheme.value))

  watch(customThemes, (v) => local.setItem(CUSTOM_KEY, JSON.stringify(v)), { deep: true, flush: 'sync' })
  watch(
    currentTheme,
    (theme) => {
      applyThemeToDom(theme)
      local.setItem(ID_KEY, theme.id)
    },
    { immediate: true, flush: 'sync' },
  )

  function setTheme(id: string) {
    if (allThemes.value.some((t) => t.id === id)) currentThemeId.value = id
  }

  function importThemeFromJson(text: string): { success: boolean; message: string; themeId?: string } {
    let parsed: unknown
    try {
      parsed = JSON.parse(text)
    } catch (err) {
      return { success: false, message: `Failed to parse JSON: ${errorText(err)}` }
    }
    let record: ThemeRecord
    try {
      record = buildCustomTheme(parsed)
    } catch (err) {
      const msg = err instanceof Error && err.message ? err.message : 'Invalid theme format'
      // A non-text id fails as a parse-stage exception.
      return { success: false, message: msg.startsWith('Theme "id"') ? `Failed to parse JSON: ${msg}` : msg }
    }
    customThemes.value = [...customThemes.value.filter((t) => t.id !== record.id), record]
    currentThemeId.value = record.id
    return { success: true, message: `Theme "${record.name}" loaded successfully!`, themeId: record.id }
  }

  function deleteCustomTheme(id: string) {
    const wasCurrent = currentThemeId.value === id
    customThemes.value = customThemes.value.filter((t) => t.id !== id)
    if (wasCurrent) currentThemeId.value = 'default'
  }

  async function exportThemeJson(theme: ThemeRecord): Promise<{ success: boolean; message: string; path?: string }> {
    const content = exportThemeText(theme)
    const fileName = `tarnvale-theme-${theme.id}.json`
    try {
      const path = await invoke<string | null>('save_file_dialog', { content, defaultName: fileName, filterName: 'JSON Files (*.json)', filterExt: 'json' })
      if (path) return { success: true, message: `Theme "${theme.name}" exported to ${path}`, path }
      return { success: false, message: 'Export cancelled' }
    } catch (err) {
      console.warn('Native save dialog unavailable, offering a download:', err)
      try {
        downloadText(content, fileName, 'application/json')
        return { success: true, message: `Theme "${theme.name}" exported as ${fileName}` }
      } catch (e) {
        return { success: false, message: `Failed to export theme: ${errorText(e)}` }
      }
    }
  }

  function applyCurrent() {
    applyThemeToDom(currentTheme.value)
  }

  return {
    customThemes, allThemes, currentThemeId, currentTheme, isCurrentThemeLight,
    setTheme, importThemeFromJson, deleteCustomTheme, exportThemeJson, applyThemeToDom, isLightTheme, applyCurrent,
  }
})
