// A pipeline over the fake shell with a recorded browser host, and deferred command answers.
import { useTransferMachinery } from '~/composables/useTransferMachinery'
import type { PipelineHost } from '~/composables/useTransferPipeline'

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function makeHost(over: Partial<PipelineHost> = {}) {
  const toasts: string[] = []
  const host: PipelineHost = {
    sessions: () => [
      { sessionId: 's1', host: 'a.example', port: 22, username: 'u', protocol: 'sftp' },
      { sessionId: 's2', host: 'b.example', port: 2222, username: 'v', protocol: 'sftp' },
    ],
    localPath: () => '/home/u',
    currentSessionId: () => 's1',
    currentRemotePath: () => '/srv',
    sessionRemotePath: () => undefined,
    initLocal: async () => undefined,
    fetchLocalDir: async () => true,
    fetchRemoteDir: async () => undefined,
    invalidateLocalCache: () => undefined,
    invalidateRemoteCache: () => undefined,
    triggerBackgroundLocalRefresh: () => undefined,
    triggerBackgroundRemoteRefresh: () => undefined,
    triggerTransferToast: (m) => void toasts.push(m),
    ftpTransferMode: () => 'auto',
    ignoreEnabled: () => false,
    ignorePatterns: () => [],
    matchIgnore: () => null,
    ...over,
  }
  return { host, toasts }
}

/** The machinery with repaints run synchronously (no frames in tests unless asked). */
export function makeMachinery(over: Partial<PipelineHost> = {}) {
  const { host, toasts } = makeHost(over)
  const m = useTransferMachinery(host, { requestFrame: (cb) => cb(), cancelSettleMs: 20, flushMs: 5 })
  return { m, host, toasts }
}

export const file = (name: string, size = 10, path = `/srv/${name}`) => ({ name, path, is_dir: false, size, modified: 1700000000 })
export const folder = (name: string, path = `/srv/${name}`) => ({ name, path, is_dir: true, size: 0, modified: 0 })
