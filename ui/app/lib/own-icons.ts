// The front end's own icons, drawn in the set's dark palette with round line caps and
// registered under the set's prefix: places and connections, Linux and distributions,
// and the toolbar and menu actions.
import type { IconifyJSON } from '@iconify/types'

const BLUE = '#8aadf4'
const TEAL = '#8bd5ca'
const GREEN = '#a6da95'
const SKY = '#91d7e3'
const TEXT = '#cad3f5'
const RED = '#ed8796'
const YELLOW = '#eed49f'
const MAUVE = '#c6a0f6'
const PEACH = '#f5a97f'

const g = (color: string, d: string, extra = '') =>
  `<g fill="none" stroke="${color}" stroke-linecap="round" stroke-linejoin="round"${extra}><path d="${d}"/></g>`

const ICONS_16: Record<string, string> = {
  server: g(BLUE, 'M2.5 2.5h11v4.5h-11zM2.5 9h11v4.5h-11z') + g(GREEN, 'M5 4.75h.01M5 11.25h.01M8 4.75h3M8 11.25h3'),
  network: g(TEAL, 'M8 2.5v4M3.5 13.5v-3h9v3M8 6.5v4') + g(BLUE, 'M6 1.5h4v3H6zM1.5 12.5h4v2h-4zM10.5 12.5h4v2h-4z'),
  connection: g(TEAL, 'M6 10l4-4M4.5 8.5l-1.5 1.5a2.1 2.1 0 0 0 3 3l1.5-1.5M11.5 7.5l1.5-1.5a2.1 2.1 0 0 0-3-3L8.5 4.5'),
  settings: g(TEXT, 'M8 5.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M8 1.5v1.5M8 13v1.5M1.5 8H3M13 8h1.5M3.4 3.4l1.1 1.1M11.5 11.5l1.1 1.1M3.4 12.6l1.1-1.1M11.5 4.5l1.1-1.1'),
  disconnect: g(RED, 'M4.5 8.5l-1.5 1.5a2.1 2.1 0 0 0 3 3l1.5-1.5M11.5 7.5l1.5-1.5a2.1 2.1 0 0 0-3-3L8.5 4.5M2 2l12 12'),
  laptop: g(BLUE, 'M3.5 3.5h9v6.5h-9zM1.5 12.5h13'),
  computer: g(BLUE, 'M2 2.5h12v8H2zM6 13.5h4M8 10.5v3'),
  download: g(GREEN, 'M8 2v8.5M4.5 7L8 10.5L11.5 7M2.5 13.5h11'),
  upload: g(BLUE, 'M8 10.5V2M4.5 5.5L8 2l3.5 3.5M2.5 13.5h11'),
  rename: g(TEXT, 'M10.5 2.5l3 3L6 13H3v-3zM9 4l3 3'),
  refresh: g(TEAL, 'M13.5 3v3.5H10M2.5 13V9.5H6M3.2 6.5a5 5 0 0 1 9.3-1.3M12.8 9.5a5 5 0 0 1-9.3 1.3'),
  delete: g(RED, 'M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.5 6.5v4.5M9.5 6.5v4.5'),
  trash: g(RED, 'M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4'),
  'select-all': g(BLUE, 'M2.5 2.5h11v11h-11z') + g(GREEN, 'M5 8l2 2l4-4'),
  copy: g(TEXT, 'M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3'),
  bookmark: g(YELLOW, 'M4 2.5h8v11L8 10.5L4 13.5z'),
  'bookmark-filled': `<path fill="${YELLOW}" stroke="${YELLOW}" stroke-linejoin="round" d="M4 2.5h8v11L8 10.5L4 13.5z"/>`,
  terminal: g(GREEN, 'M2.5 4l4 4l-4 4M8.5 12.5h5'),
  search: g(SKY, 'M7 2.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9M10.3 10.3l3.2 3.2'),
  compare: g(MAUVE, 'M2.5 2.5h4.5v11H2.5zM9 2.5h4.5v11H9z') + g(TEXT, 'M4.5 6h.5M11 6h.5M4.5 9h.5M11 9h.5'),
  'new-file': g(TEXT, 'M9 1.5H3.5v13h9V5zM9 1.5V5h3.5') + g(GREEN, 'M8 7.5v4.5M5.75 9.75h4.5'),
  'new-folder': g(BLUE, 'M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z') + g(GREEN, 'M8 7v4M6 9h4'),
  eye: g(TEXT, 'M1.5 8s2.5-4.5 6.5-4.5S14.5 8 14.5 8S12 12.5 8 12.5S1.5 8 1.5 8') + g(BLUE, 'M8 6.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3'),
  code: g(PEACH, 'M5.5 4L1.5 8l4 4M10.5 4l4 4l-4 4'),
  shield: g(GREEN, 'M8 1.5l5.5 2v4c0 3.5-2.5 5.8-5.5 7c-3-1.2-5.5-3.5-5.5-7v-4z'),
  package: g(PEACH, 'M8 1.5l6 3v7l-6 3l-6-3v-7zM2 4.5l6 3l6-3M8 7.5v7'),
  sync: g(TEAL, 'M13.5 3v3.5H10M2.5 13V9.5H6M3.2 6.5a5 5 0 0 1 9.3-1.3M12.8 9.5a5 5 0 0 1-9.3 1.3') + g(GREEN, 'M8 6.5v3'),
}

const penguin =
  g(TEXT, 'M12 3c-2.2 0-3.5 1.8-3.5 4.2c0 1.6-.4 2.6-1.4 4c-1.2 1.7-1.6 3.4-1.1 5.3c.6 2.4 3 4 6 4s5.4-1.6 6-4c.5-1.9.1-3.6-1.1-5.3c-1-1.4-1.4-2.4-1.4-4C15.5 4.8 14.2 3 12 3z') +
  g(YELLOW, 'M10.5 8.2l1.5 1l1.5-1M7 21.5h3.5M13.5 21.5H17') +
  g(TEXT, 'M10.5 6.3h.01M13.5 6.3h.01')

// A distribution badge: a ring in the distribution's colour with its own mark.
const badge = (color: string, mark: string) =>
  `<circle cx="12" cy="12" r="9.5" fill="none" stroke="${color}" stroke-width="1.5"/>` + g(color, mark, ' stroke-width="1.5"')

const ICONS_24: Record<string, string> = {
  wsl: g(BLUE, 'M3 4.5h18v15H3z') + g(TEXT, 'M6.5 9l3 3l-3 3M11.5 15.5h5'),
  linux: penguin,
  tux: penguin,
  ubuntu: badge(PEACH, 'M12 7.5a4.5 4.5 0 1 0 .01 0M12 3.5v4M4.6 16.2l3.5-2M19.4 16.2l-3.5-2'),
  debian: badge(RED, 'M14.5 9a3.5 3.5 0 1 0-1 5.5c-1.5.3-2.5-.7-2.5-1.8s1-1.7 1.8-1.4'),
  arch: badge(SKY, 'M12 5.5L6.5 18c1.7-1.3 3.5-2 5.5-2s3.8.7 5.5 2z'),
  fedora: badge(BLUE, 'M10 17.5v-6.5a3 3 0 1 1 3 3h-4.5'),
  opensuse: badge(GREEN, 'M6.5 13c1-3 3.5-4.5 6.5-4.5c2.5 0 4 1.2 4.5 3c-.8 1.2-2.3 1.6-3.6.8M15.5 11.5h.01'),
  alpine: badge(BLUE, 'M5.5 16l4.5-6.5l3 4l2-2.5l3.5 5'),
  kali: badge(SKY, 'M6 9c3-2.5 7-2.5 10 .5c1 1 1.5 2.5 1 4.5M10 12c1.5 0 3 .5 4 2'),
  gentoo: badge(MAUVE, 'M9 6.5c4-1.5 8 .5 8 4c0 3-3.5 4.5-7.5 6.5c1.5-2 2-3 2-4c-1.5 0-3-1-2.5-2.5z'),
  nixos: badge(SKY, 'M8 6.5l8 11M16 6.5l-8 11M5.5 12h13'),
  mint: badge(GREEN, 'M7 7.5v6.5a3 3 0 0 0 3 3h4a3 3 0 0 0 3-3V10M10 14v-4M13.5 14v-4'),
  manjaro: badge(GREEN, 'M7 7h4v10H7zM13 7h4v10h-4zM11 7h2'),
  void: badge(GREEN, 'M8 8.5a5 5 0 0 1 8.5 1.5M16 15.5a5 5 0 0 1-8.5-1.5M9.5 12h5'),
  redhat: badge(RED, 'M6 14c2 1.5 5 2 8 1.5c2.5-.5 4-1.5 4-2.5l-1.5-4.5c-.3-1-1-1.5-2-1.5c-.8 0-1.5.5-2.5.5S10.5 7 9.5 7S8 8 8 9l-.5 2.5'),
  rocky: badge(GREEN, 'M5 15.5l4.5-5l3 3l2-2l4.5 4.5'),
  alma: badge(YELLOW, 'M12 6.5v3M12 14.5v3M6.5 12h3M14.5 12h3M8.2 8.2l2 2M13.8 13.8l2 2M15.8 8.2l-2 2M10.2 13.8l-2 2'),
  centos: badge(MAUVE, 'M7 7h4.5v4.5H7zM12.5 7H17v4.5h-4.5zM7 12.5h4.5V17H7zM12.5 12.5H17V17h-4.5z'),
  popos: badge(TEAL, 'M9.5 17V8.5h3a2.5 2.5 0 0 1 0 5h-3M16 8v6M16 16.5h.01'),
}

/** Builds the own icons; globe and remote are the set's http drawing when it is known. */
export function ownIconSet(httpBody?: string): IconifyJSON {
  const globe = httpBody ?? g(BLUE, 'M14.5 8A6.5 6.5 0 1 1 1.5 8a6.5 6.5 0 0 1 13 0M1.5 8h13M8 1.5c1.7 2 2.5 4.2 2.5 6.5s-.8 4.5-2.5 6.5M8 1.5C6.3 3.5 5.5 5.7 5.5 8s.8 4.5 2.5 6.5')
  const icons: IconifyJSON['icons'] = { globe: { body: globe }, remote: { body: globe } }
  for (const [name, body] of Object.entries(ICONS_16)) icons[name] = { body }
  for (const [name, body] of Object.entries(ICONS_24)) icons[name] = { body, width: 24, height: 24 }
  return { prefix: 'catppuccin', width: 16, height: 16, icons }
}

export const OWN_ICON_NAMES: readonly string[] = Object.keys(ownIconSet().icons)
