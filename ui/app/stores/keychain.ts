// Saved connection profiles, as the back end's profile file holds them.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '~/lib/bridge'

export interface SavedConnectionProfile {
  id: string
  name: string
  group?: string | null
  protocol: string
  host: string
  port: number
  username: string
  auth_type: string
  key_path?: string | null
  has_saved_secret: boolean
  default_remote_path?: string | null
  allow_invalid_certs: boolean
  created_at: number
}

export const useKeychainStore = defineStore('keychain', () => {
  const profiles = ref<SavedConnectionProfile[]>([])
  const isLoading = ref(false)

  async function loadProfiles() {
    isLoading.value = true
    try {
      const list = await invoke<SavedConnectionProfile[]>('keychain_list_profiles')
      if (Array.isArray(list)) profiles.value = list
    } catch (err) {
      console.error('Failed to load profiles:', err)
    } finally {
      isLoading.value = false
    }
  }

  async function saveProfile(profile: SavedConnectionProfile, secret?: string | null) {
    const saved = await invoke<SavedConnectionProfile>('keychain_save_profile', { profile, secret: secret ? secret : null })
    await loadProfiles()
    return saved
  }

  async function deleteProfile(id: string) {
    await invoke('keychain_delete_profile', { id })
    profiles.value = profiles.value.filter((p) => p.id !== id)
  }

  async function getSecret(id: string): Promise<string | null> {
    try {
      return (await invoke<string | null>('keychain_get_secret', { id })) ?? null
    } catch (err) {
      console.error('Failed to retrieve secret from keychain:', err)
      return null
    }
  }

  async function renameGroup(oldName: string, newName: string) {
    const n = await invoke<number>('keychain_rename_group', { oldName, newName })
    await loadProfiles()
    return n
  }

  async function renameProfile(id: string, newName: string) {
    const p = await invoke<SavedConnectionProfile>('keychain_rename_profile', { id, newName })
    await loadProfiles()
    return p
  }

  async function importProfiles(list: SavedConnectionProfile[], replaceExisting = false) {
    const n = await invoke<number>('keychain_import_profiles', { profiles: list, replaceExisting })
    await loadProfiles()
    return n
  }

  return { profiles, isLoading, loadProfiles, saveProfile, deleteProfile, getSecret, renameGroup, renameProfile, importProfiles }
})
