// The crumbs of a pane's path row and the icon of the kind of place it shows.
import { distroIconName, ICON_PREFIX } from '~/lib/file-icons'

export interface Crumb {
  label: string
  path: string
  isLast: boolean
  icon?: string
}

export function buildCrumbs(rawPath: string | null | undefined, pane: 'local' | 'remote'): Crumb[] {
  let p = (rawPath || '/').replace(/\\/g, '/')
  if (pane === 'remote') p = p.replace(/\/{2,}/g, '/')
  if (p !== '/') p = p.replace(/\/+$/, '') || '/'
  const crumbs: Crumb[] = []
  const addParts = (parts: string[], startPath: string, join: (prev: string, part: string) => string) => {
    let prev = startPath
    for (const part of parts) {
      prev = join(prev, part)
      crumbs.push({ label: part, path: prev, isLast: false })
    }
  }
  const finish = () => {
    crumbs.forEach((c, i) => (c.isLast = i === crumbs.length - 1))
    return crumbs
  }

  if (p.startsWith('//')) {
    const parts = p.slice(2).split('/').filter(Boolean)
    const host = parts[0] ?? ''
    if (host.toLowerCase().includes('wsl')) {
      if (parts.length < 2) {
        crumbs.push({ label: 'WSL', path: `//${host}`, isLast: true, icon: `${ICON_PREFIX}:wsl` })
        return finish()
      }
      const distro = parts[1]!
      crumbs.push({ label: distro, path: `//${host}/${distro}`, isLast: false, icon: distroIconName(distro) })
    } else {
      const first = `//${host}/${parts[1] ?? ''}`.replace(/\/+$/, '')
      crumbs.push({ label: first, path: first, isLast: false, icon: `${ICON_PREFIX}:server` })
    }
    addParts(parts.slice(2), crumbs[0]!.path, (prev, part) => `${prev}/${part}`)
    return finish()
  }

  if (/^[a-zA-Z]:/.test(p)) {
    const drive = p.slice(0, 2).toUpperCase()
    const parts = p.slice(2).replace(/^\/+/, '').split('/').filter(Boolean)
    crumbs.push({ label: parts.length ? drive : `${drive}/`, path: `${drive}/`, isLast: false })
    addParts(parts, `${drive}/`, (prev, part) => (prev.endsWith('/') ? `${prev}${part}` : `${prev}/${part}`))
    return finish()
  }

  if (p.startsWith('/')) {
    crumbs.push({ label: '/', path: '/', isLast: false })
    addParts(p.split('/').filter(Boolean), '', (prev, part) => `${prev}/${part}`)
    return finish()
  }

  const parts = p.split('/').filter(Boolean)
  if (parts.length === 0) crumbs.push({ label: p || '/', path: p || '/', isLast: true })
  else parts.forEach((part, i) => crumbs.push({ label: part, path: parts.slice(0, i + 1).join('/'), isLast: false }))
  return finish()
}

/** Whether " / " stands before the crumb at this index. */
export function hasSeparatorBefore(crumbs: Crumb[], index: number): boolean {
  if (index === 0) return false
  if (index === 1 && crumbs[0]?.path === '/' && crumbs[0]?.label === '/') return false
  return true
}

export function placeIcon(path: string | null | undefined, pane: 'local' | 'remote'): { icon: string; title: string } {
  if (pane === 'remote') return { icon: `${ICON_PREFIX}:server`, title: 'Remote Server' }
  const p = String(path ?? '').replace(/\\/g, '/')
  if (p.toLowerCase().startsWith('//wsl')) {
    const distro = p.slice(2).split('/').filter(Boolean)[1]
    return distro
      ? { icon: distroIconName(distro), title: `WSL: ${distro}` }
      : { icon: `${ICON_PREFIX}:wsl`, title: 'Windows Subsystem for Linux' }
  }
  return { icon: `${ICON_PREFIX}:laptop`, title: 'Local File System' }
}
