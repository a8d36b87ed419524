import { describe, expect, it } from 'vitest'
import set from '@iconify-json/catppuccin/icons.json'
import { allFileIconNames, distroIconName, fileIconName } from '~/lib/file-icons'
import { iconData, registerIcons } from '~/lib/icon-registry'
import { OWN_ICON_NAMES } from '~/lib/own-icons'

describe('file-type icons', () => {
  it.each([
    ['Package.JSON', false, false, 'package-json'], ['package.json', false, false, 'package-json'],
    ['index.D.TS', false, false, 'typescript-def'], ['backup.TAR.XZ', false, false, 'zip'], ['a.tgz', false, false, 'zip'],
    ['trailing.', false, false, 'file'], ['noext', false, false, 'file'], [' Dockerfile ', false, false, 'docker'],
    ['main.rs', false, false, 'rust'], ['Cargo.toml', false, false, 'cargo'], ['photo.JPEG', false, false, 'image'],
    ['node_modules', true, true, 'folder-node-open'], ['node_modules', true, false, 'folder-node'],
    ['whatever', true, true, 'folder-open'], ['whatever', true, false, 'folder'], ['SRC', true, false, 'folder-src'],
    ['src.ts', true, false, 'folder'],
  ])('fileIconName(%s, dir %s, open %s) = %s', (name, dir, open, want) => {
    expect(fileIconName(name, dir, open)).toBe(`catppuccin:${want}`)
  })

  it.each([
    [undefined, 'linux'], ['Ubuntu-22.04', 'ubuntu'], ['openSUSE-Tumbleweed', 'opensuse'], ['AlmaLinux-9', 'alma'],
    ['wsl.localhost', 'wsl'], ['RHEL9', 'redhat'], ['Pop!_OS', 'popos'], ['Windows', 'linux'], ['NixOS', 'nixos'],
  ])('distroIconName(%s) = %s', (d, want) => expect(distroIconName(d)).toBe(`catppuccin:${want}`))

  it('every name the tables can give exists in the set or among the own icons; there are 49 own icons', () => {
    const known = new Set([...Object.keys(set.icons), ...Object.keys((set as { aliases?: object }).aliases ?? {}), ...OWN_ICON_NAMES])
    const missing = allFileIconNames().filter((n) => !known.has(n))
    expect(missing).toEqual([])
    expect(OWN_ICON_NAMES).toHaveLength(49)
    const distros = ['ubuntu', 'debian', 'arch', 'fedora', 'opensuse', 'alpine', 'kali', 'gentoo', 'nixos', 'mint', 'manjaro', 'void', 'redhat', 'rocky', 'alma', 'centos', 'popos', 'wsl', 'linux']
    expect(distros.filter((n) => !OWN_ICON_NAMES.includes(n))).toEqual([])
  })

  it('registration is offline: the set and the own icons resolve; own "search" replaces the set one; globe is http', async () => {
    expect(iconData('folder-src')).toBeNull()
    await registerIcons()
    expect(iconData('catppuccin:folder-src')?.body).toBe(set.icons['folder-src'].body)
    expect(iconData('ubuntu')).toMatchObject({ width: 24, height: 24 })
    expect(iconData('search')?.body).not.toBe(set.icons.search.body)
    expect(iconData('globe')?.body).toBe(set.icons.http.body)
    for (const n of allFileIconNames()) expect(iconData(n), n).not.toBeNull()
  })
})
