// What to do when a transfer's destination already exists: the user's policy, per-batch
// "Overwrite All" / "Skip All" answers, the existence check and one dialog at a time.
import { ref, shallowRef } from 'vue'
import { errorText, invoke } from '~/lib/bridge'

export type ConflictPolicy = 'ask' | 'overwrite' | 'skip'
export type ConflictAction = 'overwrite' | 'skip'
export type ConflictAnswer = 'overwrite' | 'overwrite-all' | 'skip' | 'skip-all'
export type ConflictDirection = 'download' | 'upload' | 'transfer'

export interface ConflictBatch {
  override?: ConflictAction
}

export interface ConflictSide {
  size?: number | null
  modified?: number | null
  path?: string
}

export interface ConflictDialogState {
  fileName: string
  direction: ConflictDirection
  source: ConflictSide
  destination: { size: number; modified: number; path: string }
  /** Set when the existence check failed: the destination may or may not exist. */
  checkError?: string
  show: true
  resolveDecision: (answer: ConflictAnswer) => void
}

export interface ConflictCheck {
  exists: boolean
  size?: number
  modified?: number
}

export function newConflictBatch(): ConflictBatch {
  return {}
}

/** The action for this file and the batch override an answer sets. */
export function mapConflictAnswer(answer: string): { action: ConflictAction; override?: ConflictAction } {
  if (answer === 'overwrite-all') return { action: 'overwrite', override: 'overwrite' }
  if (answer === 'skip-all') return { action: 'skip', override: 'skip' }
  if (answer === 'skip') return { action: 'skip' }
  return { action: 'overwrite' }
}

/** Destination `path` lies in (or is) one of `folders`; both separators count. */
export function isInsideFolders(path: string, folders: Iterable<string>): boolean {
  for (const f of folders) {
    if (path === f || path.startsWith(f + '/') || path.startsWith(f + '\\')) return true
  }
  return false
}

/**
 * A file inside a destination folder that did not exist before the batch, or under an
 * "overwrite" policy or batch answer, is written without any check.
 */
export function skipsConflictCheck(destination: string, brandNewFolders: Iterable<string>, policy: ConflictPolicy, batch: ConflictBatch): boolean {
  return policy === 'overwrite' || batch.override === 'overwrite' || isInsideFolders(destination, brandNewFolders)
}

export interface DetermineArgs {
  direction: ConflictDirection
  fileName: string
  source: ConflictSide
  destinationPath: string
  sessionId?: string | null
  destinationIsRemote?: boolean
  batch?: ConflictBatch
}

export function useConflictPolicy() {
  const conflictPolicy = ref<ConflictPolicy>('ask')
  const activeConflictDialog = shallowRef<ConflictDialogState | null>(null)
  let chain: Promise<unknown> = Promise.resolve()

  function askUser(state: Omit<ConflictDialogState, 'show' | 'resolveDecision'>, batch: ConflictBatch): Promise<ConflictAction> {
    if (batch.override) return Promise.resolve(batch.override)
    const turn = chain.then(
      () =>
        new Promise<ConflictAction>((resolve) => {
          // An earlier dialog of this batch may have answered for it meanwhile.
          if (batch.override) return resolve(batch.override)
          activeConflictDialog.value = {
            ...state,
            show: true,
            resolveDecision: (answer) => {
              const { action, override } = mapConflictAnswer(answer)
              if (override) batch.override = override
              resolve(action)
            },
          }
        }),
    )
    chain = turn.catch(() => undefined)
    return turn
  }

  function resolveConflict(answer: ConflictAnswer | string) {
    const dialog = activeConflictDialog.value
    activeConflictDialog.value = null
    dialog?.resolveDecision(answer as ConflictAnswer)
  }

  async function determineConflictAction(args: DetermineArgs): Promise<ConflictAction> {
    const batch = args.batch ?? newConflictBatch()
    if (batch.override === 'overwrite' || (conflictPolicy.value === 'overwrite' && !batch.override)) return 'overwrite'
    const remote = args.destinationIsRemote ?? args.direction !== 'download'
    let info: ConflictCheck | null = null
    let checkError: string | undefined
    try {
      const answer = await invoke<ConflictCheck>('sftp_check_conflict', {
        sessionId: remote && args.sessionId ? args.sessionId : null,
        path: args.destinationPath,
        isRemote: remote,
      })
      if (!answer || typeof answer !== 'object' || typeof answer.exists !== 'boolean') throw new Error('Unexpected answer to the existence check')
      info = answer
    } catch (err) {
      // Only "no such file" reads as absent (the back end answers exists: false for it);
      // any failure asks the user, or skips, but never overwrites unseen.
      checkError = errorText(err)
      console.warn('Failed to check conflict, asking instead of overwriting:', err)
    }
    if (info && !info.exists) return 'overwrite'
    if (batch.override === 'skip' || conflictPolicy.value === 'skip') return 'skip'
    try {
      return await askUser(
        {
          fileName: args.fileName,
          direction: args.direction,
          source: { size: args.source.size ?? 0, modified: args.source.modified ?? 0, path: args.source.path },
          destination: { size: Number(info?.size ?? 0), modified: Number(info?.modified ?? 0), path: args.destinationPath },
          ...(checkError !== undefined ? { checkError } : {}),
        },
        batch,
      )
    } catch (err) {
      console.error('Conflict dialog failed, skipping the file:', err)
      return 'skip'
    }
  }

  return { conflictPolicy, activeConflictDialog, resolveConflict, determineConflictAction }
}

export type ConflictPolicyApi = ReturnType<typeof useConflictPolicy>
