import { describe, expect, it } from 'vitest'
import { PAGE_DRAG_NONCE, droppedLocalPaths, dropsIntoItself, readPayload } from '~/lib/drag-payload'

const payload = (extra: object) => JSON.stringify({ type: 'tarnvale-drag', source: 'local', fromPane: 'left', files: [], ...extra })

describe('drop checks', () => {
  it('a payload is honoured only with this page\'s nonce', () => {
    expect(readPayload([payload({ nonce: PAGE_DRAG_NONCE })]).kind).toBe('ok')
    expect(readPayload([payload({})]).kind).toBe('foreign')
    expect(readPayload([payload({ nonce: 'other' })]).kind).toBe('foreign')
    expect(readPayload(['not json', payload({ nonce: PAGE_DRAG_NONCE })]).kind).toBe('ok')
    expect(readPayload(['{"type":"other"}', null, '']).kind).toBe('none')
    expect(readPayload([payload({ nonce: PAGE_DRAG_NONCE, source: 'elsewhere' })]).kind).toBe('foreign')
  })

  it.each([
    ['/a/docs', '/a/docs', true],
    ['/a/docs', '/a/docs/sub', true],
    ['/a/docs', '/a/docs/', true],
    ['/a/docs', '/a/docs2', false],
    ['/a/docs', '/a', false],
    ['C:\\a\\docs', 'C:\\a\\docs\\x', true],
  ])('folder %s dropped into %s: %s', (src, target, into) => {
    expect(dropsIntoItself([{ name: 'docs', path: src, is_dir: true }], target)).toBe(into)
  })
  it('a file never counts as dropping into itself', () => {
    expect(dropsIntoItself([{ name: 'f', path: '/a/f', is_dir: false }], '/a/f')).toBe(false)
  })

  it('desktop paths come from file objects, else from local file URIs', () => {
    expect(droppedLocalPaths([{ path: '/x/a' }, {}], 'file:///ignored')).toEqual(['/x/a'])
    expect(droppedLocalPaths([], 'file:///home/u/a%20b.txt\r\n# c\r\nhttps://e/x\r\nfile://otherhost/p\r\nfile://localhost/tmp/z')).toEqual(['/home/u/a b.txt', '/tmp/z'])
  })
})
