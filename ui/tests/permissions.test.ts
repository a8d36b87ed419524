import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import DialogFrame from '~/components/DialogFrame.vue'
import PermissionsModal from '~/components/PermissionsModal.vue'
import { bitsFromMode, bitsFromText, digitsOf, initialMode, setPermissionsArgs, symbolicOf } from '~/lib/permissions'
import { flush, installFakeShell, removeFakeShell } from './support/fake-shell'

describe('permissions algebra', () => {
  it.each([
    [0o644, '644', '-rw-r--r--'], [0o755, '755', '-rwxr-xr-x'], [0o600, '600', '-rw-------'], [0o777, '777', '-rwxrwxrwx'],
    [0o000, '000', '----------'], [0o421, '421', '-r---w---x'],
  ])('mode %o has digits %s and text %s', (mode, digits, text) => {
    const bits = bitsFromMode(mode)
    expect(digitsOf(bits)).toBe(digits)
    expect(symbolicOf(bits, false)).toBe(text)
  })

  it.each([
    ['755', '755'], ['0755', '755'], [' 0644 ', '644'], ['0075', '075'], ['75', null], ['0789', null], ['1755', null], ['', null], ['abc', null],
  ])('typing %j sets the boxes to %s (null: boxes stay)', (text, want) => {
    const bits = bitsFromText(text)
    expect(bits && digitsOf(bits)).toBe(want)
  })

  it.each([
    [{ is_dir: true, permissions: 0 }, 0o755], [{ is_dir: false, permissions: 0 }, 0o644], [{ is_dir: false }, 0o644],
    [{ is_dir: true, permissions: null }, 0o755], [{ is_dir: false, permissions: 0o104755 }, 0o755], [{ is_dir: true, permissions: 0o40700 }, 0o700],
  ])('%o opens as %o', (item, want) => expect(initialMode(item)).toBe(want))

  it('recursion and its target apply to folders only', () => {
    const bits = bitsFromMode(0o750)
    expect(setPermissionsArgs('s', { path: '/d', is_dir: true }, bits, true, 'files')).toEqual({
      sessionId: 's', path: '/d', permissions: 0o750, recursive: true, targetType: 'files',
    })
    expect(setPermissionsArgs('s', { path: '/d', is_dir: true }, bits, false, 'dirs')).toMatchObject({ recursive: false, targetType: null })
    expect(setPermissionsArgs('s', { path: '/f', is_dir: false }, bits, true, 'all')).toMatchObject({ recursive: false, targetType: null })
  })
})

describe('PermissionsModal', () => {
  afterEach(() => {
    removeFakeShell()
    vi.useRealTimers()
    document.body.innerHTML = ''
  })
  const settle = async () => {
    for (let i = 0; i < 3; i++) {
      await flush()
      await nextTick()
    }
  }
  const q = <T extends Element = HTMLInputElement>(sel: string) => document.querySelector(sel) as T

  it('boxes and octal text stay in step; a set-user-id bit is not carried over; a folder applies recursively', async () => {
    const fake = installFakeShell({ sftp_set_permissions: () => null })
    const item = { name: 'site', path: '/srv/site', is_dir: true, permissions: 0o104755 }
    const w = mount(PermissionsModal, { props: { show: true, sessionId: 's1', item }, attachTo: document.body })
    await settle()
    expect(q('[data-perm-octal]').value).toBe('0755')
    expect(q('[data-perm-symbolic]').textContent).toBe('drwxr-xr-x')

    const octal = q('[data-perm-octal]')
    octal.value = '75'
    octal.dispatchEvent(new Event('input'))
    await nextTick()
    expect(q('[data-perm-bit="8"]').checked).toBe(true)
    octal.value = '0750'
    octal.dispatchEvent(new Event('input'))
    await nextTick()
    expect(q('[data-perm-bit="8"]').checked).toBe(false)
    expect(q('[data-perm-symbolic]').textContent).toBe('drwxr-x---')

    q('[data-perm-bit="1"]').click()
    await nextTick()
    expect(q('[data-perm-octal]').value).toBe('0550')

    q('[data-perm-recursive]').click()
    await nextTick()
    q('[data-perm-target-dirs]').click()
    await nextTick()
    vi.useFakeTimers()
    q<HTMLButtonElement>('[data-perm-apply]').click()
    await vi.advanceTimersByTimeAsync(0)
    await nextTick()
    expect(fake.calls).toEqual([{ cmd: 'sftp_set_permissions', args: { sessionId: 's1', path: '/srv/site', permissions: 0o550, recursive: true, targetType: 'dirs' } }])
    expect(q('[data-perm-success]').textContent).toBe('Permissions applied')
    expect(w.emitted('updated')).toHaveLength(1)
    expect(w.emitted('close')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(600)
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('a file has no recursive option and sends null; a failure shows the back end\'s text and stays open', async () => {
    const fake = installFakeShell({ sftp_set_permissions: () => { throw "Failed to set permissions on '/f': Permission denied" } })
    const w = mount(PermissionsModal, { props: { show: true, sessionId: 's1', item: { name: 'f', path: '/f', is_dir: false, permissions: 0 } }, attachTo: document.body })
    await settle()
    expect(q('[data-perm-recursive]')).toBeNull()
    expect(q('[data-perm-octal]').value).toBe('0644')
    q<HTMLButtonElement>('[data-perm-apply]').click()
    await settle()
    expect(fake.calls[0]!.args).toEqual({ sessionId: 's1', path: '/f', permissions: 0o644, recursive: false, targetType: null })
    expect(q('[data-perm-error]').textContent).toBe("Failed to set permissions on '/f': Permission denied")
    expect(w.emitted('updated')).toBeUndefined()
    w.unmount()
  })
})

describe('dialog host and an editor inside a dialog', () => {
  it('Tab inside an element marked data-dialog-own-tab reaches it; elsewhere it cycles the dialog', async () => {
    const seen: string[] = []
    const w = mount(DialogFrame, {
      props: { show: true, title: 'Editor' },
      slots: {
        default: () => [
          h('button', { id: 'first' }, 'first'),
          h('div', { 'data-dialog-own-tab': '' }, [h('div', { id: 'area', tabindex: 0, onKeydown: (e: KeyboardEvent) => seen.push(e.key) })]),
        ],
      },
      attachTo: document.body,
    })
    await nextTick()
    await nextTick()
    const area = document.getElementById('area')!
    area.focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    area.dispatchEvent(tab)
    expect(seen).toEqual(['Tab'])
    expect(document.activeElement).toBe(area)
    const first = document.getElementById('first')!
    first.focus()
    const cycled = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    first.dispatchEvent(cycled)
    expect(cycled.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(area)
    w.unmount()
  })
})
