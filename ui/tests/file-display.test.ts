import { describe, expect, it } from 'vitest'
import {
  fileKindLabel, formatDate, formatSize, isArchiveName, octalPermissions, ownerGroupText, permissionString, splitNameMatch,
} from '~/lib/file-display'

describe('file display helpers', () => {
  it.each([
    [0, '0 B'], [undefined, '0 B'], [1, '1 B'], [512, '512 B'], [1536, '1.5 KB'], [1048576, '1 MB'], [1048575, '1024 KB'],
    [1099511627776, '1 TB'], [1125899906842624, '1024 TB'],
  ])('formatSize(%s) = %s', (n, want) => expect(formatSize(n as number)).toBe(want))

  it('formatDate: missing or zero is "-", else month, day and two-digit time in the default locale', () => {
    expect(formatDate(0)).toBe('-')
    expect(formatDate(undefined)).toBe('-')
    const want = new Date(1700000000 * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })
    expect(formatDate(1700000000)).toBe(want)
  })

  it.each([
    [{ name: 'x', is_dir: true, is_symlink: true }, 'Folder'], [{ name: 'x', is_dir: false, is_symlink: true }, 'Symlink'],
    ['Dockerfile', 'Dockerfile'], ['MAKEFILE', 'Makefile'], ['licence', 'License'], ['README.md', 'Readme'], ['readme', 'Readme'],
    ['archive.TAR.GZ', 'TAR.GZ Archive'], ['x.tar.bz2', 'TAR.BZ2 Archive'], ['.env', 'ENV File'], ['.bashrc', 'BASHRC File'],
    ['notes', 'File'], ['photo.JPG', 'JPEG Image'], ['app.log', 'LOG File'], ['main.rs', 'Rust Source'], ['a.cpp', 'C++ Source'],
    ['.config.json', 'JSON'],
  ])('fileKindLabel(%o) = %s', (e, want) => {
    const entry = typeof e === 'string' ? { name: e, is_dir: false, is_symlink: false } : e
    expect(fileKindLabel(entry)).toBe(want)
  })

  it.each([
    [0o4755, false, false, '-rwsr-xr-x'], [0o1777, true, false, 'drwxrwxrwt'], [0o2644, false, false, '-rw-r-Sr--'],
    [0o1666, false, false, '-rw-rw-rwT'], [0o4644, false, false, '-rwSr--r--'], [0o755, true, true, 'drwxr-xr-x'],
    [0o777, false, true, 'lrwxrwxrwx'], [0, true, false, 'drwxr-xr-x'], [0, false, true, 'lrwxrwxrwx'], [undefined, false, false, '-rw-r--r--'],
  ])('permissionString(%o, dir %s, link %s) = %s', (mode, dir, link, want) => {
    expect(permissionString(mode as number, dir, link)).toBe(want)
  })

  it.each([[0o7, false, '07'], [0o100755, false, '0755'], [0, true, '0755'], [0, false, '0644'], [0o4750, false, '0750']])(
    'octalPermissions(%o, %s) = %s', (mode, dir, want) => expect(octalPermissions(mode, dir)).toBe(want),
  )

  // The texts are shared between rows: each must still be the one of its own mode, type, pair or
  // time, also after many others (past what is kept).
  it('shared texts answer for their own inputs only', () => {
    const modes: Array<[number, boolean, boolean, string]> = [
      [0o755, true, false, 'drwxr-xr-x'], [0o755, false, true, 'lrwxr-xr-x'], [0o755, false, false, '-rwxr-xr-x'],
      [0o100644, false, false, '-rw-r--r--'], [0o644, false, false, '-rw-r--r--'], [0o4755, false, false, '-rwsr-xr-x'],
    ]
    for (let round = 0; round < 2; round++) {
      for (const [mode, dir, link, want] of modes) expect(permissionString(mode, dir, link)).toBe(want)
    }
    for (let i = 0; i < 5000; i++) expect(ownerGroupText({ owner: `u${i % 7}`, group: `g${i}` })).toBe(`u${i % 7} / g${i}`)
    expect(ownerGroupText({ owner: 'u0', group: 'g0' })).toBe('u0 / g0')
    const opts: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }
    for (let i = 0; i < 1500; i++) {
      const t = 1700000000 + i * 3601
      expect(formatDate(t)).toBe(new Date(t * 1000).toLocaleString(undefined, opts))
    }
    expect(formatDate(1700000000)).toBe(new Date(1700000000 * 1000).toLocaleString(undefined, opts))
  })

  it('ownerGroupText, splitNameMatch and isArchiveName', () => {
    expect([ownerGroupText({ owner: 'u', group: 'g' }), ownerGroupText({ owner: 'u' }), ownerGroupText({ group: 'g' }), ownerGroupText({})]).toEqual(['u / g', 'u', 'g', '-'])
    expect(splitNameMatch('Config.JSON', ' json ')).toEqual({ before: 'Config.', match: 'JSON', after: '' })
    expect(splitNameMatch('readme.md', 'READ')).toEqual({ before: '', match: 'read', after: 'me.md' })
    expect(splitNameMatch('a.txt', '  ')).toBeNull()
    expect(splitNameMatch('a.txt', 'zip')).toBeNull()
    expect(['a.ZIP', 'b.tar.gz', 'c.tbz2', 'd.7z', 'e.txz'].every(isArchiveName)).toBe(true)
    expect(['a.zipx', 'tar', 'b.rar'].some(isArchiveName)).toBe(false)
  })
})
