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

export const TRANSFER_CANCELLED = 'Transfer cancelled by user'

/**
 * The back end's transfer commands as far as cancellation goes: a cancelled id stays cancelled
 * (a command under it is refused at once, a running one ends) until `sftp_reset_cancel_transfers`;
 * a cancel-all refuses every transfer until that reset. With `hold` on, transfers run until the
 * test finishes them, or a cancel ends them: at once, or with `windDownLater` only at `windDown()`
 * (a command stopping at its next check).
 */
export function fakeTransferBackend() {
  const cancelled = new Set<string>()
  let all = false
  const running = new Map<string, ReturnType<typeof deferred>>()
  const started: string[] = []
  const state = { hold: false, windDownLater: false }
  const isCancelled = (id: string) => all || cancelled.has(id)
  const windDown = () => {
    for (const [id, d] of running) {
      if (!isCancelled(id)) continue
      running.delete(id)
      d.reject(TRANSFER_CANCELLED)
    }
  }
  const endCancelled = () => {
    if (!state.windDownLater) windDown()
  }
  const transfer = (args: { transferId: string }) => {
    if (isCancelled(args.transferId)) throw TRANSFER_CANCELLED
    started.push(args.transferId)
    if (!state.hold) return null
    const d = deferred()
    running.set(args.transferId, d)
    return d.promise
  }
  // One file after another, each as `sftp_download`; each file's outcome (null or its error) in order.
  const transferFiles = async ({ files, ...common }: { files: Array<{ transferId: string }> } & Record<string, unknown>) => {
    const out: Array<string | null> = []
    for (const f of files) {
      try {
        await transfer({ ...common, ...f })
        out.push(null)
      } catch (err) {
        out.push(String(err))
      }
    }
    return out
  }
  const handlers = {
    sftp_download: transfer,
    sftp_download_files: transferFiles,
    sftp_upload: transfer,
    sftp_transfer_remote_to_remote: transfer,
    sftp_cancel_transfer: ({ transferId }: { transferId: string }) => {
      cancelled.add(transferId)
      endCancelled()
      return null
    },
    sftp_cancel_transfers: ({ transferIds }: { transferIds: string[] }) => {
      for (const id of transferIds) cancelled.add(id)
      endCancelled()
      return null
    },
    sftp_cancel_all_transfers: () => {
      all = true
      endCancelled()
      return null
    },
    sftp_reset_cancel_transfers: () => {
      all = false
      cancelled.clear()
      return null
    },
  }
  /** Ends every running transfer normally. */
  function finishAll() {
    for (const [id, d] of running) {
      running.delete(id)
      d.resolve(null)
    }
  }
  return { handlers, running, started, cancelled, state, finishAll, windDown }
}
