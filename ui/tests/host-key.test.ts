import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import HostKeyPromptModal from '~/components/HostKeyPromptModal.vue'
import { moreWaitingText } from '~/lib/host-key-prompts'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

const prompt = (id: string, status: 'unknown' | 'changed', old?: string) => ({
  request_id: id, host: `h-${id}`, port: 22, algorithm: 'ssh-ed25519', fingerprint: `SHA256:${id}`, status, old_fingerprint: old,
})

afterEach(() => {
  removeFakeShell()
  document.body.innerHTML = ''
})

describe('host-key prompt', () => {
  it.each([[0, ''], [1, '1 more connection is waiting for a decision.'], [2, '2 more connections are waiting for a decision.']])(
    'waiting line for %i', (n, text) => expect(moreWaitingText(n)).toBe(text),
  )

  it('queues prompts, focuses the default button, answers in order, Escape refuses', async () => {
    const answers: unknown[] = []
    const fake = installFakeShell({ ssh_host_key_respond: (a) => { answers.push(a); return true } })
    const w = mount(HostKeyPromptModal, { attachTo: document.body })
    await flush()
    fake.emit('ssh:host_key_prompt', prompt('a', 'changed', 'SHA256:old'))
    fake.emit('ssh:host_key_prompt', prompt('b', 'unknown'))
    fake.emit('ssh:host_key_prompt', prompt('c', 'unknown'))
    await nextTick(); await nextTick()
    expect(w.text()).toContain('Host Key Has Changed')
    expect(w.text()).toContain('Previously trusted fingerprint')
    expect(w.text()).toContain('2 more connections are waiting for a decision.')
    expect(document.activeElement?.textContent?.trim()).toBe('Cancel')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
    await nextTick(); await nextTick()
    expect(w.text()).toContain('Unknown Host Key')
    expect(w.text()).toContain('1 more connection is waiting for a decision.')
    expect(document.activeElement?.textContent?.trim()).toBe('Trust & Connect')
    await w.findAll('button').find((b) => b.text() === 'Trust & Connect')!.trigger('click')
    await nextTick()
    expect(w.text()).not.toContain('more connection')
    expect(answers).toEqual([{ requestId: 'a', accept: false }, { requestId: 'b', accept: true }])
    w.unmount()
    expect(fake.listenerCount('ssh:host_key_prompt')).toBe(0)
  })

  it('a failed delivery is logged and the prompt is gone', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const fake = installFakeShell({ ssh_host_key_respond: () => Promise.reject('no') })
    const w = mount(HostKeyPromptModal)
    await flush()
    fake.emit('ssh:host_key_prompt', prompt('a', 'unknown'))
    await nextTick()
    await w.findAll('button')[0]!.trigger('click')
    await flush()
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Failed to deliver host key decision:', 'no')
  })
})
