import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FOREIGN_DROP_TEXT, INTO_ITSELF_TEXT, useBrowserDragDrop, type DragDropHost } from '~/composables/useBrowserDragDrop'
import type { DragFile } from '~/lib/drag-payload'
import { installFakeShell, removeFakeShell } from './support/fake-shell'

const f = (path: string, is_dir = false): DragFile => ({ name: path.split('/').pop()!, path, is_dir })

function fakeEvent(opts: { data?: Record<string, string>; ctrl?: boolean } = {}) {
  const store: Record<string, string> = { ...opts.data }
  return {
    ctrlKey: !!opts.ctrl, altKey: false, preventDefault: vi.fn(), stopPropagation: vi.fn(),
    dataTransfer: {
      types: Object.keys(store), files: [], effectAllowed: '', dropEffect: '',
      setData: (t: string, v: string) => void (store[t] = v), getData: (t: string) => store[t] ?? '', setDragImage: vi.fn(),
    },
  } as unknown as DragEvent
}

function setup(left: string | null = null) {
  const calls: string[] = []
  const log = (name: string) => vi.fn(async (...a: unknown[]) => void calls.push(`${name} ${JSON.stringify(a)}`))
  const host: DragDropHost = {
    active: () => true, sessionId: () => 's1', leftSessionId: () => left, leftRemotePath: () => '/lr', localPath: () => '/l', remotePath: () => '/r',
    sessionRemotePath: () => undefined, selectForDrag: (_v, e) => [e], parentFolder: () => null,
    onBatchUpload: log('upload'), onBatchDownload: log('download'), startBatchUpload: log('startUpload'),
    startBatchRemoteToRemoteTransfer: log('r2r'), copyRemotePaths: log('copyRemote'), invalidateRemoteCache: vi.fn(), invalidateLocalCache: vi.fn(),
    fetchLocalDir: vi.fn(async () => {}), fetchRemoteDir: vi.fn(async () => {}), onRefreshLeftRemote: vi.fn(async () => {}),
    showToast: vi.fn(),
  }
  return { dd: useBrowserDragDrop(host), host, calls }
}

let shell: ReturnType<typeof installFakeShell>
beforeEach(() => {
  shell = installFakeShell({ sftp_move_remote_paths: () => null, sftp_copy_local_paths: () => null })
})
afterEach(() => removeFakeShell())

describe('drops', () => {
  it('routes each drag to its operation', async () => {
    const cases: Array<{ name: string; run: (s: ReturnType<typeof setup>) => Promise<unknown>; want: string | RegExp }> = [
      {
        name: 'local entries on the right pane upload into its folder',
        run: async ({ dd }) => { const e = fakeEvent(); dd.handleLocalDragStart(e, f('/l/a')); await dd.handleRemoteDrop(e) },
        want: /^upload .*"\/r"\]$/,
      },
      {
        name: 'local entries on a right folder row upload into that folder',
        run: async ({ dd }) => { const e = fakeEvent(); dd.handleLocalDragStart(e, f('/l/a')); await dd.handleFolderDrop(e, 'remote', f('/r/sub', true)) },
        want: /^upload .*"\/r\/sub"\]$/,
      },
      {
        name: 'right entries on a folder row of the same pane move there',
        run: async ({ dd }) => { const e = fakeEvent(); dd.handleRemoteDragStart(e, f('/r/a'), 's1', 'right'); await dd.handleFolderDrop(e, 'remote', f('/r/sub', true)) },
        want: 'move',
      },
      {
        name: 'with Ctrl held they are copied on the server',
        run: async ({ dd }) => { const e = fakeEvent({ ctrl: true }); dd.handleRemoteDragStart(e, f('/r/a'), 's1', 'right'); await dd.handleFolderDrop(e, 'remote', f('/r/sub', true)) },
        want: /^copyRemote \["s1",\["\/r\/a"\],"\/r\/sub"\]$/,
      },
      {
        name: 'right entries on the local pane download into the local folder',
        run: async ({ dd }) => { const e = fakeEvent(); dd.handleRemoteDragStart(e, f('/r/a'), 's1', 'right'); await dd.handleLocalDrop(e) },
        want: /^download .*"\/l"\]$/,
      },
      {
        name: 'a folder dropped onto its own child is refused',
        run: async ({ dd, host }) => {
          const e = fakeEvent(); dd.handleRemoteDragStart(e, f('/r/sub', true), 's1', 'right'); await dd.handleFolderDrop(e, 'remote', f('/r/sub/in', true))
          expect(host.showToast).toHaveBeenCalledWith(INTO_ITSELF_TEXT, true)
        },
        want: '',
      },
      {
        name: 'a payload without the page\'s nonce is ignored with a message',
        run: async ({ dd, host }) => {
          const forged = JSON.stringify({ type: 'tarnvale-drag', source: 'local', fromPane: 'left', files: [f('/etc/passwd')] })
          await dd.handleRemoteDrop(fakeEvent({ data: { 'application/json': forged } }))
          expect(host.showToast).toHaveBeenCalledWith(FOREIGN_DROP_TEXT, true)
        },
        want: '',
      },
      {
        name: 'the page\'s own payload works without the in-memory record',
        run: async ({ dd }) => {
          const start = fakeEvent(); dd.handleLocalDragStart(start, f('/l/a'))
          const text = start.dataTransfer!.getData('text/plain')
          vi.useFakeTimers()
          dd.handleDragEnd()
          vi.advanceTimersByTime(400) // the record is gone after the drag ended
          vi.useRealTimers()
          await dd.handleRemoteDrop(fakeEvent({ data: { 'text/plain': text } }))
        },
        want: /^upload /,
      },
    ]
    for (const c of cases) {
      const s = setup()
      shell.calls.length = 0
      await c.run(s)
      const got = [...s.calls, ...shell.calls.map((x) => (x.cmd === 'sftp_move_remote_paths' ? 'move' : x.cmd))]
      if (c.want === '') expect(got, c.name).toEqual([])
      else if (typeof c.want === 'string') expect(got, c.name).toEqual([c.want])
      else expect(got.length === 1 && c.want.test(got[0]!), `${c.name}: ${got}`).toBe(true)
    }
  })
})
