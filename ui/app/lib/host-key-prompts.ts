// Queue of pending host-key decisions, answered one at a time in arrival order.
import { computed, ref } from 'vue'
import { invoke, listen, type UnlistenFn } from '~/lib/bridge'

export interface HostKeyPrompt {
  request_id: string
  host: string
  port: number
  algorithm: string
  fingerprint: string
  status: 'unknown' | 'changed'
  old_fingerprint?: string | null
}

export const HOST_KEY_EVENT = 'ssh:host_key_prompt'

/** The line under the details while further prompts wait; empty when none. */
export function moreWaitingText(further: number): string {
  if (further <= 0) return ''
  return `${further} more connection${further > 1 ? 's are' : ' is'} waiting for a decision.`
}

export function useHostKeyQueue(onFocusDefault: () => void = () => {}) {
  const queue = ref<HostKeyPrompt[]>([])
  const current = computed(() => queue.value[0] ?? null)
  const isChanged = computed(() => current.value?.status === 'changed')
  /** The button that takes the focus: cancel for a changed key, trust for an unknown one. */
  const defaultButton = computed<'cancel' | 'trust'>(() => (isChanged.value ? 'cancel' : 'trust'))
  const waitingText = computed(() => moreWaitingText(queue.value.length - 1))
  let unlisten: UnlistenFn | null = null
  let stopped = false

  function push(prompt: HostKeyPrompt) {
    queue.value = [...queue.value, prompt]
    if (queue.value.length === 1) onFocusDefault()
  }

  async function start() {
    stopped = false
    try {
      const un = await listen<HostKeyPrompt>(HOST_KEY_EVENT, (e) => push(e.payload))
      if (stopped) un()
      else unlisten = un
    } catch (err) {
      console.error('Failed to listen to ssh:host_key_prompt', err)
    }
  }

  function stop() {
    stopped = true
    unlisten?.()
    unlisten = null
  }

  async function answer(accept: boolean) {
    const prompt = current.value
    if (!prompt) return
    // Removed before the back end confirms: a late answer is dropped there anyway.
    queue.value = queue.value.slice(1)
    if (queue.value.length > 0) onFocusDefault()
    try {
      await invoke('ssh_host_key_respond', { requestId: prompt.request_id, accept })
    } catch (err) {
      console.error('Failed to deliver host key decision:', err)
    }
  }

  return { queue, current, isChanged, defaultButton, waitingText, push, start, stop, answer }
}
