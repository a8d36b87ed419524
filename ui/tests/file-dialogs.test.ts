import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SftpDeletionCard from '~/components/Sftp/SftpDeletionCard.vue'
import SftpChecksumModal from '~/components/Sftp/Modals/SftpChecksumModal.vue'
import SftpCompressModal from '~/components/Sftp/Modals/SftpCompressModal.vue'
import SftpDeleteConfirmModal from '~/components/Sftp/Modals/SftpDeleteConfirmModal.vue'
import SftpExtractModal from '~/components/Sftp/Modals/SftpExtractModal.vue'
import SftpNewFileModal from '~/components/Sftp/Modals/SftpNewFileModal.vue'
import SftpNewFolderModal from '~/components/Sftp/Modals/SftpNewFolderModal.vue'
import SftpNewSymlinkModal from '~/components/Sftp/Modals/SftpNewSymlinkModal.vue'
import SftpRenameModal from '~/components/Sftp/Modals/SftpRenameModal.vue'
import { useBackgroundDeletion, type NoticeKind } from '~/composables/useBackgroundDeletion'
import { renamedPath, renameSelection, stripArchiveSuffix, withArchiveFormat } from '~/lib/file-operations'
import { useSftpStore } from '~/stores/sftp'
import { deferred } from './support/transfer-host'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const settle = async (n = 8) => { for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0)) }
const entry = (name: string, isDir = false, size = 3) => ({ name, path: `/srv/${name}`, is_dir: isDir, size, modified: 0 })
const existing = [entry('docs', true), entry('notes.txt', false, 2048), entry('..', true)]

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeShell()
  document.body.innerHTML = ''
})

describe('name dialogs: what a typed name submits', () => {
  const DIALOGS = {
    rename: [SftpRenameModal, { target: 'remote', initialName: 'old.txt' }],
    folderLocal: [SftpNewFolderModal, { target: 'local', existingItems: existing }],
    folderRemote: [SftpNewFolderModal, { target: 'remote', existingItems: existing }],
    file: [SftpNewFileModal, { target: 'remote', existingItems: existing }],
    symlink: [SftpNewSymlinkModal, { target: 'remote', currentPath: '/srv', selectedItem: { name: 'app' } }],
    compress: [SftpCompressModal, { target: 'remote', selectedItems: [{ name: 'site' }], currentPath: '/srv' }],
    extract: [SftpExtractModal, { target: 'remote', archiveFile: { name: 'a.zip', path: '/srv/a.zip' } }],
  } as const
  // dialog, typed text, the submitted payload (null: nothing submitted)
  it.each([
    ['rename', '  new.txt ', ['new.txt']],
    ['rename', '   ', null],
    ['rename', 'a/b', null],
    ['rename', '..', null],
    ['rename', 'a\0b', null],
    ['rename', 'back\\slash', ['back\\slash']],
    ['folderLocal', 'Docs', null],
    ['folderLocal', '.', null],
    ['folderRemote', 'Docs', ['Docs']],
    ['folderRemote', 'docs', null],
    ['folderRemote', ' fresh ', ['fresh']],
    ['file', 'docs', null],
    ['file', 'x/y.txt', null],
    ['file', ' new.ts ', ['new.ts', false]],
    ['symlink', '..', null],
    ['symlink', ' cur ', [{ target: 'app', linkName: 'cur' }]],
    ['compress', 'a/b.tar.gz', null],
    ['compress', ' site.zip ', ['site.zip', '.tar.gz']],
    ['extract', '', null],
    ['extract', ' out ', ['out']],
  ] as const)('%s: %j', async (dialog, typed, payload) => {
    const [component, props] = DIALOGS[dialog]
    const w = mount(component as any, { props: { show: true, ...props }, attachTo: document.body })
    await nextTick()
    const input = w.find('[data-name-input]')
    await input.setValue(typed)
    await input.trigger('keydown', { key: 'Enter' })
    await w.find('[data-submit]').trigger('click')
    const submits = w.emitted('submit') ?? []
    if (payload === null) expect(submits).toEqual([])
    else expect(submits).toEqual([payload, payload])
    w.unmount()
  })

  it('a clashing file name asks once more and then submits with overwrite; Escape goes back first', async () => {
    const w = mount(SftpNewFileModal, { props: { show: true, target: 'remote', existingItems: existing }, attachTo: document.body })
    await w.find('[data-name-input]').setValue('notes.txt')
    expect(w.text()).toContain('A file named "notes.txt" already exists (2 KB).')
    expect(w.find('[data-submit]').text()).toBe('Overwrite...')
    await w.find('[data-submit]').trigger('click')
    expect(w.emitted('submit')).toBeUndefined()
    expect(w.text()).toContain('already exists on the remote server.')
    // The focus stays in the dialog, on the safe answer.
    await nextTick()
    expect(document.activeElement?.matches('[data-back]')).toBe(true)
    await w.find('[role="dialog"]').trigger('keydown', { key: 'Escape' })
    expect(w.emitted('close')).toBeUndefined()
    await w.find('[data-submit]').trigger('click')
    await w.find('[data-overwrite]').trigger('click')
    expect(w.emitted('submit')).toEqual([['notes.txt', true]])
    w.unmount()
  })

  it('preselects the name before its extension, builds renamed paths and archive names', () => {
    expect([renameSelection('photo.tar.gz', false), renameSelection('.bashrc', false), renameSelection('my.dir', true)]).toEqual([[0, 9], [0, 7], [0, 6]])
    // A rename replaces the whole last "/" component; a backslash is part of a name.
    const renames: [string, string, string][] = [
      ['/etc/hosts', 'hosts2', '/etc/hosts2'],
      ['/hosts', 'hosts2', '/hosts2'],
      ['bare', 'x', 'x'],
      ['/srv/back\\slash.txt', 'other.txt', '/srv/other.txt'],
      ['/srv/a\\b\\c', 'd', '/srv/d'],
      ['back\\slash.txt', 'other.txt', 'other.txt'],
      ['/srv/dir\\/x', 'y', '/srv/dir\\/y'],
      ['/home/u/trail ', 'trail2', '/home/u/trail2'],
    ]
    expect(renames.map(([p, n]) => renamedPath(p, n))).toEqual(renames.map(([, , want]) => want))
    expect([withArchiveFormat('site.tar.gz', '.zip'), withArchiveFormat('backup', '.zip'), stripArchiveSuffix('release-2024.TGZ')]).toEqual(['site.zip', 'backup.zip', 'release-2024'])
  })
})

describe('delete confirmation and checksum', () => {
  it('offers fast deletion only for remote folders of a shell session and reports the choice', async () => {
    const cases = [
      [{ pane: 'remote', files: [entry('d', true)] }, true, true],
      [{ pane: 'remote', files: [entry('a'), entry('b'), entry('c')] }, true, false],
      [{ pane: 'local', files: [entry('d', true)] }, true, false],
      [{ pane: 'remote', files: [entry('d', true)] }, false, false],
    ] as const
    for (const [target, allowFastRm, offered] of cases) {
      const w = mount(SftpDeleteConfirmModal, { props: { show: true, target: target as any, allowFastRm } })
      expect(w.find('[data-fast-rm]').exists()).toBe(offered)
      if (offered) await w.find('[data-fast-rm] input').setValue(true)
      await w.find('[data-confirm-delete]').trigger('click')
      expect(w.emitted('confirm')).toEqual([[offered]])
      if (target.files.length === 3) expect([w.text().includes('Delete 3 Items?'), w.find('[data-confirm-delete]').text()]).toEqual([true, '🗑 Delete All Selected'])
      w.unmount()
    }
  })

  it('a selection of 2,000 entries lists its first hundred and counts the rest', () => {
    const files = Array.from({ length: 2000 }, (_, i) => entry(`f${i}`))
    const w = mount(SftpDeleteConfirmModal, { props: { show: true, target: { pane: 'local', files } as any } })
    expect(w.findAll('li').length).toBe(101)
    expect([w.text().includes('Delete 2000 Items?'), w.find('[data-delete-more]').text()]).toEqual([true, '… and 1,900 more'])
    w.unmount()
  })

  it('shows both digests, keeps SHA-256 when MD5 fails, and compares a pasted value in capitals', async () => {
    installFakeShell({
      sftp_calculate_remote_checksum: ({ algorithm }) => {
        if (algorithm === 'md5') throw 'Failed to read remote file: gone'
        return 'ab12'
      },
    })
    setActivePinia(createPinia())
    useSftpStore()
    const w = mount(SftpChecksumModal, { props: { show: true, target: 'remote', file: entry('f.bin'), sessionId: 's1' } })
    await settle()
    expect(w.find('[data-checksum-error]').text()).toBe('MD5 failed: Failed to read remote file: gone')
    expect(w.find('[data-checksum="sha256"]').text()).toBe('ab12')
    await w.find('[data-expected]').setValue('  AB12 ')
    expect(w.find('[data-verdict]').text()).toBe('Match! (SHA-256 checksum matched)')
    await w.find('[data-recalculate]').trigger('click')
    expect((w.find('[data-expected]').element as HTMLInputElement).value).toBe('')
  })
})

describe('background deletion', () => {
  function harness(remove: (args: any) => unknown, graceMs = 1500) {
    const shell = installFakeShell({
      sftp_remove_remote_file: remove,
      sftp_cancel_transfer: ({ transferId }) => void cancelled.add(transferId),
      sftp_list_remote: (a) => [a.path, []],
      sftp_get_remote_git_status: () => ({ is_repo: false }),
    })
    const cancelled = new Set<string>()
    setActivePinia(createPinia())
    const s = useSftpStore()
    const notices: Array<[string, NoticeKind]> = []
    const finished: string[] = []
    const d = useBackgroundDeletion({
      deleteLocalItem: s.deleteLocalItem, deleteRemoteItem: s.deleteRemoteItem, ensureTransferReady: s.ensureTransferReady,
      defaultSessionId: () => 's1', notify: (m, k) => void notices.push([m, k]), finished: (pane) => void finished.push(pane),
      cancelGraceMs: graceMs,
    })
    return { shell, d, notices, finished, cancelled }
  }

  it('cancelling during the second of three stops before the third; the card counts and a second request is refused', async () => {
    const answers: Array<ReturnType<typeof deferred>> = []
    const h = harness((a) => {
      if (h.cancelled.has(a.deletionId)) throw 'Deletion cancelled by user'
      const p = deferred()
      answers.push(p)
      return p.promise
    })
    const files = [entry('a'), entry('b'), entry('c')]
    expect(h.d.requestDeletion('remote', files)).toBe(true)
    const run = h.d.confirmDeletion(false)
    const card = mount(SftpDeletionCard, { props: { deletion: h.d.activeDeletion.value! } })
    expect(h.d.activeDeletion.value!.id).toMatch(/^del-\d+-[0-9a-z]{5}$/)
    expect([card.find('[data-deletion-title]').text(), card.text()]).toEqual(['Deleting', 'Deleting"3 items (a, ...)"Remote server • 0/3 items Cancel'])
    answers[0]!.resolve(null)
    await settle()
    await card.setProps({ deletion: { ...h.d.activeDeletion.value! } })
    expect(card.find('[data-deletion-counts]').text()).toBe('Remote server • 1/3 items')

    expect(h.d.requestDeletion('remote', [entry('z')])).toBe(false)
    h.d.cancelDeletion()
    await card.setProps({ deletion: { ...h.d.activeDeletion.value! } })
    expect(card.find('[data-deletion-title]').text()).toBe('Cancelling deletion...')
    expect(card.find('[data-deletion-cancel]').attributes('disabled')).toBeDefined()
    answers[1]!.resolve(null)
    await run
    const removed = h.shell.calls.filter((c) => c.cmd === 'sftp_remove_remote_file').map((c) => c.args.path)
    expect(removed).toEqual(['/srv/a', '/srv/b'])
    expect(h.notices.map((n) => n[0])).toEqual([
      'A deletion is already running in the background. Please wait or cancel it first.',
      'Cancelling deletion of 3 items (a, ...)...',
      'Deletion of 3 items (a, ...) was cancelled',
    ])
    expect([h.d.activeDeletion.value, h.finished]).toEqual([null, ['remote']])
  })

  it('ends a cancelled deletion on its own when the back end does not answer, and reports other failures', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const never = harness(() => new Promise(() => {}))
    never.d.requestDeletion('remote', [entry('big', true), entry('x')])
    void never.d.confirmDeletion(false)
    never.d.cancelDeletion()
    vi.advanceTimersByTime(1500)
    expect(never.d.activeDeletion.value).toBeNull()
    expect(never.notices.at(-1)).toEqual(['Deletion of 2 items (big, ...) was cancelled', 'success'])
    vi.useRealTimers()
    removeFakeShell()

    const broken = harness(() => { throw 'Permission denied' })
    broken.shell.handlers.sftp_remove_remote_dir = () => { throw 'Permission denied' }
    broken.d.requestDeletion('remote', [entry('a'), entry('b')])
    await broken.d.confirmDeletion(false)
    expect(broken.notices).toEqual([['Delete failed: Permission denied', 'error']])
    expect(broken.shell.calls.filter((c) => c.cmd.startsWith('sftp_remove'))).toHaveLength(1)
  })
})
