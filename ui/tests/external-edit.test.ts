import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import SettingsDeveloperTab from '~/components/Settings/SettingsDeveloperTab.vue'
import SftpExternalEditBar from '~/components/Sftp/SftpExternalEditBar.vue'
import SftpContextMenu from '~/components/Sftp/Contextmenu/SftpContextMenu.vue'
import { keptCopiesNotice, useExternalEditing } from '~/composables/useExternalEditing'
import { EXTERNAL_EDIT_EVENT, editorFromSettings, useExternalEditStore, type ExternalEditInfo } from '~/stores/externalEdit'
import { useSettingsStore } from '~/stores/settings'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

const rec = (id: string, session: string, path: string, extra: Partial<ExternalEditInfo> = {}): ExternalEditInfo => ({
  id, session_id: session, remote_path: path, local_path: `/tmp/tarnvale_ext_edits/${session}/${id}/f`,
  filename: path.split('/').pop()!, last_synced_at: 100, status: 'watching', error: null, ...extra,
})

// A back end that keeps edits as the real one does: one edit per session and path, stop forgets
// it (answering the kept copy's path when told to), retry answers or fails as configured.
function backend() {
  const edits = new Map<string, ExternalEditInfo>()
  let n = 0
  const state = { retryError: null as string | null, keep: false }
  const shell = installFakeShell({
    sftp_start_external_edit: ({ sessionId, remotePath }) => {
      for (const e of edits.values()) if (e.session_id === sessionId && e.remote_path === remotePath) return e
      const e = rec(`ext-0000000${++n}`, sessionId, remotePath)
      edits.set(e.id, e)
      return e
    },
    sftp_stop_external_edit: ({ editId }) => {
      const e = edits.get(editId)
      edits.delete(editId)
      return state.keep && e ? e.local_path : null
    },
    sftp_list_active_external_edits: ({ sessionId }) =>
      [...edits.values()].filter((e) => sessionId === null || e.session_id === sessionId),
    sftp_retry_external_edit_upload: () => {
      if (state.retryError) throw state.retryError
      return null
    },
  })
  return { shell, edits, state }
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
})

describe('externalEdit store', () => {
  it('opening the same file twice keeps one record; isOpening is cleared also on failure', async () => {
    const { shell } = backend()
    const store = useExternalEditStore()
    const a = await store.startEdit('s1', '/srv/a.txt', 'code')
    const b = await store.startEdit('s1', '/srv/a.txt', 'code')
    expect(b.id).toBe(a.id)
    expect(store.activeEdits).toHaveLength(1)
    expect(shell.calls[0]!.args).toEqual({ sessionId: 's1', remotePath: '/srv/a.txt', preferredEditor: 'code' })
    await store.startEdit('s1', '/srv/b.txt', '')
    expect(shell.calls[2]!.args.preferredEditor).toBeNull()

    shell.handlers.sftp_start_external_edit = () => { throw 'Session \'x\' not found' }
    await expect(store.startEdit('x', '/y')).rejects.toBe('Session \'x\' not found')
    expect(store.isOpening).toBeNull()
  })

  it('status events merge into records; a synced notification is cleared 4 s later only if still the same path', async () => {
    vi.useFakeTimers()
    const { shell } = backend()
    const store = useExternalEditStore()
    await store.init()
    await store.init()  // listens once
    expect(shell.listenerCount(EXTERNAL_EDIT_EVENT)).toBe(1)
    const a = await store.startEdit('s1', '/srv/a.txt')
    shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status: 'error', error: 'disk full' })
    expect(store.activeEdits[0]).toMatchObject({ status: 'error', error: 'disk full' })
    shell.emit(EXTERNAL_EDIT_EVENT, rec('ext-other', 's2', '/b.txt', { status: 'syncing' }))
    expect(store.activeEdits).toHaveLength(2)

    shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status: 'synced', last_synced_at: 200 })
    expect(store.activeEdits[0]).toMatchObject({ status: 'synced', error: null, last_synced_at: 200 })
    expect(store.lastSyncNotification).toMatchObject({ filename: 'a.txt', remotePath: '/srv/a.txt' })
    expect(store.lastSyncNotification!.time).toMatch(/^\d\d:\d\d:\d\d$/)
    vi.advanceTimersByTime(2000)
    shell.emit(EXTERNAL_EDIT_EVENT, rec('ext-other', 's2', '/b.txt', { status: 'synced' }))
    vi.advanceTimersByTime(2500)  // the first file's timer passes without clearing the second
    expect(store.lastSyncNotification?.remotePath).toBe('/b.txt')
    vi.advanceTimersByTime(2000)
    expect(store.lastSyncNotification).toBeNull()

    shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status: 'synced' })
    vi.advanceTimersByTime(3000)
    shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status: 'synced' })
    vi.advanceTimersByTime(1000)  // the same file: the first timer clears it
    expect(store.lastSyncNotification).toBeNull()
  })

  it('retry shows syncing at once and marks a failed call as error; stop forgets and reports a kept copy', async () => {
    const { state } = backend()
    const store = useExternalEditStore()
    const a = await store.startEdit('s1', '/srv/a.txt')
    state.retryError = 'Connection dropped or session closed'
    const pending = store.retryUpload(a.id)
    expect(store.activeEdits[0]!.status).toBe('syncing')
    await pending
    expect(store.activeEdits[0]).toMatchObject({ status: 'error', error: 'Connection dropped or session closed' })

    state.keep = true
    await store.stopEdit(a.id)
    expect(store.activeEdits).toHaveLength(0)
    expect(store.lastKeptCopies).toEqual([a.local_path])
  })

  it('a status event of an edit stopped here is dropped; an unknown one is still added', async () => {
    const { shell } = backend()
    const store = useExternalEditStore()
    await store.init()
    const a = await store.startEdit('s1', '/srv/a.txt')
    await store.stopEdit(a.id)
    for (const status of ['syncing', 'synced', 'error'] as const) shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status })
    expect(store.activeEdits).toEqual([])
    expect(store.lastSyncNotification).toBeNull()
    shell.emit(EXTERNAL_EDIT_EVENT, rec('ext-listedlater', 's1', '/srv/b.txt', { status: 'synced' }))
    expect(store.activeEdits.map((e) => e.id)).toEqual(['ext-listedlater'])
  })

  it('the editor from the settings: the custom command for "custom", else the choice', () => {
    expect(editorFromSettings('custom', '/opt/ed')).toBe('/opt/ed')
    expect(editorFromSettings('code', '/opt/ed')).toBe('code')
  })
})

describe('SftpExternalEditBar', () => {
  it('lists the session\'s edits with their state, retries a failure, stops one and all', async () => {
    const { shell, edits } = backend()
    const store = useExternalEditStore()
    await store.init()
    const bar = mount(SftpExternalEditBar, { props: { sessionId: 's1' } })
    expect(bar.find('[data-external-edit-bar]').exists()).toBe(false)

    const a = await store.startEdit('s1', '/srv/a.txt')
    const b = await store.startEdit('s1', '/srv/b.txt')
    await store.startEdit('s2', '/srv/c.txt')
    await nextTick()
    expect(bar.find('[data-external-edit-count]').text()).toBe('2 files')
    expect(bar.text()).toContain('Live Sync Active')
    expect(bar.find(`[data-external-edit="${a.id}"] [data-external-edit-status]`).text()).toBe('Watching')

    shell.emit(EXTERNAL_EDIT_EVENT, { ...a, status: 'error', error: 'denied' })
    await nextTick()
    const failed = bar.find(`[data-external-edit="${a.id}"] [data-external-edit-status="error"]`)
    expect(failed.text()).toBe('Failed')
    expect(failed.attributes('title')).toBe('denied')
    await failed.trigger('click')
    expect(bar.find(`[data-external-edit="${a.id}"] [data-external-edit-status]`).text()).toBe('Uploading...')
    await flush()
    expect(shell.calls.some((c) => c.cmd === 'sftp_retry_external_edit_upload' && c.args.editId === a.id)).toBe(true)

    await bar.find(`[data-external-edit="${b.id}"] [data-external-edit-stop]`).trigger('click')
    await flush()
    expect(edits.has(b.id)).toBe(false)
    expect(bar.find('[data-external-edit-count]').text()).toBe('1 file')
    expect(bar.text()).not.toContain('Stop All')

    await bar.setProps({ sessionId: null })  // a browser without a session shows every edit
    expect(bar.find('[data-external-edit-count]').text()).toBe('2 files')
    await bar.find('button[title="Stop all live sync sessions"]').trigger('click')
    await flush()
    await flush()
    expect(edits.size).toBe(0)
    expect(bar.find('[data-external-edit-bar]').exists()).toBe(false)
  })

  it('"Stop All" announces every kept copy in one notice', async () => {
    const { state } = backend()
    const store = useExternalEditStore()
    const toasts: string[] = []
    const Host = defineComponent({
      setup() {
        useExternalEditing({
          sessionId: () => 's1', leftSessionId: () => null, closeMenus: () => {}, refreshRemotePanes: () => {},
          showToast: (message) => void toasts.push(message),
        })
        return () => h(SftpExternalEditBar, { sessionId: 's1' })
      },
    })
    const w = mount(Host)
    const started = [await store.startEdit('s1', '/srv/a.txt'), await store.startEdit('s1', '/srv/b.txt'), await store.startEdit('s1', '/srv/c.txt')]
    await nextTick()
    state.keep = true
    await w.find('button[title="Stop all live sync sessions"]').trigger('click')
    for (let i = 0; i < 5; i++) await flush()
    const kept = started.map((e) => e.local_path)
    expect(toasts.filter((t) => t.startsWith('Changes not uploaded'))).toEqual([keptCopiesNotice(kept)])
    for (const path of kept) expect(toasts.at(-1)).toContain(path)
    expect(keptCopiesNotice([kept[0]!])).toBe(`Changes not uploaded were kept in ${kept[0]}`)
    w.unmount()
  })
})

describe('external editor entry and setting', () => {
  it('the menu offers "External Editor" only for one file of a session', async () => {
    const file = { name: 'a.txt', path: '/srv/a.txt', is_dir: false }
    const cases = [
      { sessionId: 's1', files: [file], shown: true },
      { sessionId: null, files: [file], shown: false },
      { sessionId: 's1', files: [{ ...file, is_dir: true }], shown: false },
      { sessionId: 's1', files: [file, { ...file, path: '/srv/b.txt', name: 'b.txt' }], shown: false },
      { sessionId: 's1', files: [], shown: false },
    ]
    for (const c of cases) {
      const menu = mount(SftpContextMenu, { props: { show: true, x: 0, y: 0, pane: 'remote', sessionId: c.sessionId, selectedRemoteFiles: c.files } })
      const item = menu.find('[data-menu-action="openInExternalEditor"]')
      expect(item.exists(), JSON.stringify(c)).toBe(c.shown)
      if (c.shown) {
        expect(item.attributes('title')).toBe('Open in external editor (VS Code / system default) with live auto-upload on save')
        await item.trigger('click')
        expect(menu.emitted('action')![0]).toEqual(['openInExternalEditor', file])
        expect(menu.emitted('close')).toHaveLength(1)
      }
      menu.unmount()
    }
  })

  it('the editor choice and the custom command are stored', async () => {
    const view = mount(SettingsDeveloperTab)
    const settings = useSettingsStore()
    expect(view.find('[data-custom-editor-command]').exists()).toBe(false)
    await view.find('[data-editor-choice="custom"]').trigger('click')
    await view.find('[data-custom-editor-command]').setValue('/opt/ed')
    expect(settings.preferredExternalEditor).toBe('custom')
    expect(settings.customExternalEditorCommand).toBe('/opt/ed')
    await nextTick()
    expect(localStorage.getItem('tarnvale_external_editor')).toBe('custom')
    expect(localStorage.getItem('tarnvale_custom_external_editor')).toBe('/opt/ed')
    expect(editorFromSettings(settings.preferredExternalEditor, settings.customExternalEditorCommand)).toBe('/opt/ed')
  })
})
