// Registers the icon set's data and the front end's own icons with Iconify, offline. The set
// is loaded as a separate chunk so the first paint does not wait for it; icons draw once
// their data is registered and never ask the network.
import { addCollection, getIcon, type IconifyIcon } from '@iconify/vue'
import { ref } from 'vue'
import { ICON_PREFIX } from '~/lib/file-icons'
import { ownIconSet } from '~/lib/own-icons'

/** Bumped on every registration, so icons drawn before it look again. */
export const iconRegistrations = ref(0)
let pending: Promise<void> | null = null

export function fullIconName(name: string): string {
  return name.includes(':') ? name : `${ICON_PREFIX}:${name}`
}

export function iconData(name: string): IconifyIcon | null {
  void iconRegistrations.value
  return getIcon(fullIconName(name)) ?? null
}

export function registerIcons(): Promise<void> {
  if (!pending) {
    pending = (async () => {
      let http: string | undefined
      try {
        const mod = await import('@iconify-json/catppuccin/icons.json')
        const set = (mod as { default?: unknown }).default ?? mod
        addCollection(set as Parameters<typeof addCollection>[0])
        http = (set as { icons?: Record<string, { body?: string }> }).icons?.http?.body
        iconRegistrations.value++
      } catch (err) {
        console.error('Failed to load the icon set:', err)
      }
      try {
        // Own icons go in after the set: "search" replaces the set's own.
        addCollection(ownIconSet(http))
        iconRegistrations.value++
      } catch (err) {
        console.error('Failed to register Catppuccin icons:', err)
      }
    })()
  }
  return pending
}
