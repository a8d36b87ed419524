import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { Suspense, defineAsyncComponent, defineComponent, h, nextTick, ref } from 'vue'
import DialogFrame from '~/components/DialogFrame.vue'
import { isAnyModalOpen, topDialog } from '~/composables/useDialogHost'

function key(target: EventTarget, k: string, shiftKey = false) {
  const ev = new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true })
  target.dispatchEvent(ev)
  return ev
}

// A page with a button behind two stackable dialogs, each built on DialogFrame.
const Page = defineComponent({
  setup() {
    const first = ref(false)
    const second = ref(false)
    const closed: string[] = []
    return { first, second, closed }
  },
  render() {
    return h('div', [
      h('button', { id: 'behind' }, 'behind'),
      h(DialogFrame, { show: this.first, title: 'First', onClose: () => { this.closed.push('first'); this.first = false } }, {
        default: () => [h('input', { id: 'a' }), h('button', { id: 'b' }, 'b')],
        footer: () => h('button', { id: 'c' }, 'c'),
      }),
      h(DialogFrame, { show: this.second, title: 'Second', onClose: () => { this.closed.push('second'); this.second = false } }, {
        default: () => h('button', { id: 'd' }, 'd'),
      }),
    ])
  },
})

const mounted: Array<{ unmount(): void }> = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})

async function open() {
  const w = mount(Page, { attachTo: document.body })
  mounted.push(w)
  const page = w.vm as unknown as { first: boolean; second: boolean; closed: string[] }
  const behind = document.getElementById('behind')!
  behind.focus()
  return { w, page, behind }
}

const el = (id: string) => document.getElementById(id)!

describe('dialog host', () => {
  it('takes the focus, cycles Tab inside, and gives the focus back on close', async () => {
    const { page, behind } = await open()
    expect(isAnyModalOpen()).toBe(false)
    page.first = true
    await nextTick()
    await nextTick()
    expect(isAnyModalOpen()).toBe(true)
    const panel = document.querySelector('[role="dialog"]')!
    expect(panel.getAttribute('aria-modal')).toBe('true')
    expect(panel.getAttribute('aria-labelledby')).toBe(panel.querySelector('h2')!.id)
    expect(document.activeElement).toBe(el('a'))
    const ids = () => (document.activeElement as HTMLElement).id
    const seen: string[] = []
    for (let i = 0; i < 4; i++) { expect(key(document.activeElement!, 'Tab').defaultPrevented).toBe(true); seen.push(ids()) }
    expect(seen).toEqual(['b', 'c', 'a', 'b'])
    key(document.activeElement!, 'Tab', true)
    key(document.activeElement!, 'Tab', true)
    expect(ids()).toBe('c')
    page.first = false
    await nextTick()
    expect(isAnyModalOpen()).toBe(false)
    expect(document.activeElement).toBe(behind)
  })

  it('Escape closes only the top dialog; focus returns into the one below', async () => {
    const { page } = await open()
    page.first = true
    await nextTick(); await nextTick()
    el('b').focus()
    page.second = true
    await nextTick(); await nextTick()
    expect(document.activeElement).toBe(el('d'))
    expect(topDialog()?.root.value?.contains(el('d'))).toBe(true)
    key(el('d'), 'Escape')
    await nextTick()
    expect(page.closed).toEqual(['second'])
    expect(document.activeElement).toBe(el('b'))
    key(el('b'), 'Escape')
    await nextTick()
    expect(page.closed).toEqual(['second', 'first'])
    expect(isAnyModalOpen()).toBe(false)
  })

  it('no key reaches the page while a dialog is open, from inside it or from behind it', async () => {
    const { page, behind } = await open()
    const onWindow = vi.fn()
    const onDocument = vi.fn()
    window.addEventListener('keydown', onWindow)
    document.addEventListener('keydown', onDocument)
    try {
      page.first = true
      await nextTick(); await nextTick()
      const onInput = vi.fn()
      el('a').addEventListener('keydown', onInput)
      for (const k of ['x', 'Enter', 'Backspace', 'ArrowDown']) key(el('a'), k)
      expect(onInput).toHaveBeenCalledTimes(4)
      const fromBehind = key(behind, 'Enter')
      expect(fromBehind.defaultPrevented).toBe(true)
      expect(onWindow).not.toHaveBeenCalled()
      expect(onDocument).not.toHaveBeenCalled()
      page.first = false
      await nextTick()
      key(behind, 'x')
      expect(onWindow).toHaveBeenCalledTimes(1)
    } finally {
      window.removeEventListener('keydown', onWindow)
      document.removeEventListener('keydown', onDocument)
    }
  })

  it('an unmounted dialog leaves the stack; a click on the overlay closes', async () => {
    const { w, page } = await open()
    page.first = true
    await nextTick(); await nextTick()
    const overlay = document.querySelector('[role="dialog"]')!.parentElement!
    overlay.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    expect(page.closed).toEqual(['first'])
    page.second = true
    await nextTick()
    expect(isAnyModalOpen()).toBe(true)
    w.unmount()
    mounted.pop()
    expect(isAnyModalOpen()).toBe(false)
  })

  it('a dialog whose code loads on its first opening takes the focus once its panel exists', async () => {
    const Lazy = defineAsyncComponent(async () => defineComponent({
      render: () => h(DialogFrame, { show: true, title: 'Lazy' }, () => h('button', { id: 'lazy-first' }, 'x')),
    }))
    const open = ref(false)
    const w = mount(defineComponent({
      render: () => h(Suspense, null, () => h('div', [h('button', { id: 'opener' }, 'open'), open.value ? h(Lazy) : null])),
    }), { attachTo: document.body })
    mounted.push(w)
    await flushPromises()
    el('opener').focus()
    open.value = true
    for (let i = 0; i < 5; i++) { await flushPromises(); await nextTick() }
    expect(document.activeElement).toBe(el('lazy-first'))
  })
})
