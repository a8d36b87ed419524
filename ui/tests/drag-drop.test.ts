import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FOREIGN_DROP_TEXT, INTO_ITSELF_TEXT, useBrowserDragDrop, type DragDropHost } from '~/composables/useBrowserDragDrop'
import type { DragFile } from '~/lib/drag-payload'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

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
    showToast: vi.fn(), paneElement: () => null, isFolder: (_side, path) => path.endsWith('/sub'),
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

describe('files from the desktop through the window drag events', () => {
  // The left pane spans x 0-500, the right pane x 500-1000 (page pixels), both y 0-900.
  const pane = (left: number, right: number) => ({ getBoundingClientRect: () => ({ left, right, top: 0, bottom: 900 }) }) as unknown as HTMLElement
  function windowSetup(opts: { left?: string | null; active?: boolean; ratio?: number } = {}) {
    Object.defineProperty(window, 'devicePixelRatio', { value: opts.ratio ?? 1, configurable: true })
    const s = setup(opts.left ?? null)
    s.host.active = () => opts.active ?? true
    s.host.paneElement = (p) => (p === 'left' ? pane(0, 500) : pane(500, 1000))
    shell.handlers.sftp_get_paths_metadata = ({ paths }: { paths: string[] }) => paths.map((p) => f(p))
    const drag = (type: string, x: number, y: number, paths = ['/home/u/a.txt']) => shell.emit(`window:drag-${type}`, { paths, position: { x, y } })
    return { ...s, drag }
  }
  afterEach(() => Object.defineProperty(window, 'devicePixelRatio', { value: 1, configurable: true }))

  it('divides the position by the pixel ratio and lights the pane under it, edges included', async () => {
    const { dd, drag, calls } = windowSetup({ ratio: 2 })
    dd.mountWindowDrops()
    await flush()
    const lights = () => [dd.isLocalDragActive.value, dd.isRemoteDragActive.value]
    const rows: Array<[string, number, number, boolean[]]> = [
      ['enter', 1200, 800, [false, true]],
      ['over', 400, 800, [true, false]],
      ['over', 2000, 800, [false, true]], // the right edge
      ['over', 2002, 800, [false, false]],
      ['over', 1000, 1800, [false, true]], // the shared edge and the bottom: the right pane first
      ['leave', 1200, 800, [false, false]],
    ]
    for (const [type, x, y, want] of rows) {
      drag(type, x, y)
      expect(lights(), `${type} ${x},${y}`).toEqual(want)
    }
    drag('enter', 1200, 800)
    drag('drop', 1200, 800)
    await flush()
    expect(calls).toEqual(['upload [[{"name":"a.txt","path":"/home/u/a.txt","is_dir":false}],"/r"]'])
    expect(lights()).toEqual([false, false])
  })

  it('drops on the left pane: copied into the local folder, or uploaded to the left session', async () => {
    const local = windowSetup()
    local.dd.mountWindowDrops()
    await flush()
    local.drag('drop', 100, 100)
    await flush()
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([['sftp_copy_local_paths', { paths: ['/home/u/a.txt'], targetDir: '/l' }]])
    expect(local.host.fetchLocalDir).toHaveBeenCalledWith('/l', { force: true })
    local.dd.unmountWindowDrops()

    const remote = windowSetup({ left: 's2' })
    remote.dd.mountWindowDrops()
    await flush()
    remote.drag('drop', 100, 100)
    await flush()
    expect(remote.calls).toEqual(['startUpload ["s2",[{"name":"a.txt","path":"/home/u/a.txt","is_dir":false}],"/lr"]'])
    expect(remote.host.onRefreshLeftRemote).toHaveBeenCalled()
    remote.dd.unmountWindowDrops()
  })

  it('a desktop drop on a folder row lands in that folder, handled once whichever event comes first', async () => {
    // The right pane holds a folder row and a file row; the page point picks the row.
    const right = document.createElement('section')
    right.innerHTML = '<table><tr class="file-row" data-path="/r/sub"><td>sub</td></tr><tr class="file-row" data-path="/r/f"><td>f</td></tr></table>'
    document.body.append(right)
    const [folderCell, fileCell] = [...right.querySelectorAll('td')]
    const under = vi.spyOn(document, 'elementFromPoint')
    const rows: Array<[string, Element, boolean, string]> = [
      ['folder row, the page\'s drop first', folderCell!, true, '/r/sub'],
      ['folder row, the window\'s drop first', folderCell!, false, '/r/sub'],
      ['a file row: the pane\'s folder', fileCell!, true, '/r'],
    ]
    for (const [name, cell, pageFirst, folder] of rows) {
      const { dd, drag, calls, host } = windowSetup()
      host.paneElement = (p) => (p === 'left' ? pane(0, 500) : Object.assign(right, { getBoundingClientRect: () => ({ left: 500, right: 1000, top: 0, bottom: 900 }) }))
      under.mockReturnValue(cell)
      dd.mountWindowDrops()
      await flush()
      const page = fakeEvent({ data: { Files: '', 'text/uri-list': 'file:///home/u/a.txt' } })
      drag('enter', 700, 100)
      if (pageFirst) await dd.handleFolderDrop(page, 'remote', f('/r/sub', true))
      drag('drop', 700, 100)
      await flush()
      if (!pageFirst) await dd.handleFolderDrop(page, 'remote', f('/r/sub', true))
      await flush()
      expect(calls, name).toEqual([`upload [[{"name":"a.txt","path":"/home/u/a.txt","is_dir":false}],"${folder}"]`])
      expect(under, name).toHaveBeenCalledWith(700, 100)
      dd.unmountWindowDrops()
    }
    under.mockRestore()
    right.remove()
  })

  it('stays unregistered when the browser unmounts before the registration completes, and ignores drops while inactive', async () => {
    const { dd, drag, calls } = windowSetup()
    dd.mountWindowDrops()
    dd.unmountWindowDrops()
    await flush()
    expect(shell.listenerCount('window:drag-drop')).toBe(0)
    drag('drop', 700, 100)
    await flush()
    expect(calls).toEqual([])

    const idle = windowSetup({ active: false })
    idle.dd.mountWindowDrops()
    await flush()
    expect(shell.listenerCount('window:drag-drop')).toBe(1)
    idle.drag('enter', 700, 100)
    idle.drag('drop', 700, 100)
    await flush()
    expect([idle.calls, idle.dd.isRemoteDragActive.value]).toEqual([[], false])
    idle.dd.unmountWindowDrops()
    expect(shell.listenerCount('window:drag-drop')).toBe(0)
  })

  it('logs a desktop drop whose files cannot be resolved', async () => {
    const { dd, drag, calls } = windowSetup()
    shell.handlers.sftp_get_paths_metadata = () => Promise.reject('No such file')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    dd.mountWindowDrops()
    await flush()
    drag('drop', 700, 100)
    await flush()
    expect(error).toHaveBeenCalledWith('Failed to resolve dropped desktop files:', 'No such file')
    expect(calls).toEqual([])
    error.mockRestore()
    dd.unmountWindowDrops()
  })
})
