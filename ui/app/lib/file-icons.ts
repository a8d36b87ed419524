// Icon names for files, folders and Linux distributions (the "catppuccin:" set plus the
// front end's own icons registered under the same prefix).

export const ICON_PREFIX = 'catppuccin'

const group = (rows: Array<[string, string[]]>): Record<string, string> => {
  const out: Record<string, string> = {}
  for (const [icon, names] of rows) for (const n of names) out[n] = icon
  return out
}

export const FILE_NAME_ICONS: Record<string, string> = group([
  ['package-json', ['package.json', 'package-lock.json']],
  ['docker', ['dockerfile']],
  ['docker-compose', ['docker-compose.yml', 'docker-compose.yaml']],
  ['docker-ignore', ['.dockerignore']],
  ['git', ['.gitignore', '.gitattributes', '.gitmodules']],
  ['env', ['.env', '.env.local', '.env.development', '.env.production', '.env.example']],
  ['typescript-config', ['tsconfig.json']],
  ['javascript-config', ['jsconfig.json']],
  ['markdown', ['readme.md', 'readme']],
  ['license', ['license', 'license.md', 'license.txt', 'licence']],
  ['makefile', ['makefile', 'justfile']],
  ['nuxt', ['nuxt.config.ts', 'nuxt.config.js']],
  ['tailwind', ['tailwind.config.js', 'tailwind.config.ts']],
  ['vite', ['vite.config.ts', 'vite.config.js']],
  ['next', ['next.config.js', 'next.config.mjs']],
  ['editorconfig', ['.editorconfig']],
  ['text', ['robots.txt']],
  ['config', ['.prettierrc', '.eslintrc']],
  ['cargo', ['cargo.toml']],
  ['cargo-lock', ['cargo.lock']],
  ['capacitor', ['capacitor.config.ts', 'capacitor.config.json']],
])

export const FOLDER_ICONS: Record<string, string> = group([
  ['folder-src', ['src', 'source', 'sources']],
  ['folder-dist', ['dist', 'build', 'out', '.output', 'target']],
  ['folder-node', ['node_modules']],
  ['folder-git', ['.git']],
  ['folder-github', ['.github']],
  ['folder-docs', ['docs', 'doc', 'documentation']],
  ['folder-config', ['config', 'configs', '.config']],
  ['folder-public', ['public', 'static']],
  ['folder-assets', ['assets']],
  ['folder-components', ['components']],
  ['folder-images', ['images', 'img', 'icons']],
  ['folder-download', ['download', 'downloads']],
  ['folder-database', ['db', 'database']],
  ['folder-docker', ['docker', '.docker']],
  ['folder-tests', ['tests', 'test', '__tests__', 'spec']],
  ['folder-api', ['api', 'apis', 'routes']],
  ['folder-server', ['server']],
  ['folder-app', ['app']],
  ['folder-scripts', ['scripts']],
  ['folder-shared', ['shared']],
  ['folder-temp', ['temp', 'tmp', 'cache']],
  ['folder-vscode', ['.vscode']],
  ['folder-cargo', ['.cargo']],
])

export const EXTENSION_ICONS: Record<string, string> = group([
  ['typescript', ['ts']], ['typescript-react', ['tsx']], ['javascript', ['js', 'mjs', 'cjs']],
  ['javascript-react', ['jsx']], ['vue', ['vue']], ['svelte', ['svelte']], ['json', ['json', 'jsonc', 'json5']],
  ['python', ['py', 'pyw']], ['python-compiled', ['pyc']], ['go', ['go']], ['c', ['c', 'h']],
  ['cpp', ['cpp', 'hpp', 'cc', 'cxx']], ['csharp', ['cs']], ['java', ['java', 'jar', 'class']],
  ['kotlin', ['kt', 'kts']], ['swift', ['swift']], ['php', ['php']], ['ruby', ['rb']], ['dart', ['dart']],
  ['lua', ['lua']], ['r', ['r']], ['zig', ['zig']], ['nim', ['nim']], ['elixir', ['ex', 'exs']],
  ['erlang', ['erl', 'hrl']], ['clojure', ['clj']], ['scala', ['scala']], ['html', ['html', 'htm']],
  ['css', ['css']], ['sass', ['scss', 'sass']], ['less', ['less']], ['postcss', ['postcss']],
  ['yaml', ['yaml', 'yml']], ['toml', ['toml']], ['xml', ['xml']], ['database', ['sql', 'sqlite', 'db']],
  ['config', ['ini', 'conf', 'cfg']], ['markdown', ['md', 'markdown']], ['markdown-mdx', ['mdx']],
  ['text', ['txt', 'text']], ['log', ['log']], ['pdf', ['pdf']], ['bash', ['sh', 'bash', 'zsh']],
  ['powershell', ['ps1', 'psm1']], ['batch', ['bat', 'cmd']], ['svg', ['svg']],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'ico', 'bmp', 'tiff']],
  ['video', ['mp4', 'mkv', 'webm', 'avi', 'mov']], ['audio', ['mp3', 'wav', 'ogg', 'flac', 'm4a']],
  ['zip', ['zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar']],
  ['binary', ['iso', 'bin', 'exe', 'dll', 'so', 'dylib']],
  ['rust', ['rs']],
])

/** Every icon name (without prefix) the rules above can return. */
export function allFileIconNames(): string[] {
  const names = new Set<string>(['folder', 'folder-open', 'file', 'typescript-def', 'zip'])
  for (const v of Object.values(FOLDER_ICONS)) names.add(v).add(`${v}-open`)
  for (const v of Object.values(FILE_NAME_ICONS)) names.add(v)
  for (const v of Object.values(EXTENSION_ICONS)) names.add(v)
  return [...names]
}

export function fileIconName(name: string, isDir: boolean, isOpen = false): string {
  const key = String(name ?? '').trim().toLowerCase()
  if (isDir) {
    const icon = FOLDER_ICONS[key]
    if (icon) return `${ICON_PREFIX}:${icon}${isOpen ? '-open' : ''}`
    return `${ICON_PREFIX}:${isOpen ? 'folder-open' : 'folder'}`
  }
  const byName = FILE_NAME_ICONS[key]
  if (byName) return `${ICON_PREFIX}:${byName}`
  if (key.endsWith('.d.ts')) return `${ICON_PREFIX}:typescript-def`
  if (key.endsWith('.tar.gz') || key.endsWith('.tar.bz2') || key.endsWith('.tar.xz')) return `${ICON_PREFIX}:zip`
  const dot = key.lastIndexOf('.')
  if (dot >= 0 && dot < key.length - 1) {
    const icon = EXTENSION_ICONS[key.slice(dot + 1)]
    if (icon) return `${ICON_PREFIX}:${icon}`
  }
  return `${ICON_PREFIX}:file`
}

const DISTRO_RULES: Array<[string[], string]> = [
  [['ubuntu'], 'ubuntu'], [['debian'], 'debian'], [['arch'], 'arch'], [['fedora'], 'fedora'],
  [['suse'], 'opensuse'], [['alpine'], 'alpine'], [['kali'], 'kali'], [['gentoo'], 'gentoo'],
  [['nix'], 'nixos'], [['manjaro'], 'manjaro'], [['void'], 'void'], [['rocky'], 'rocky'], [['alma'], 'alma'],
  [['centos'], 'centos'], [['redhat', 'rhel'], 'redhat'], [['mint'], 'mint'], [['pop'], 'popos'],
]

export function distroIconName(distro?: string | null): string {
  if (!distro) return `${ICON_PREFIX}:linux`
  const n = distro.toLowerCase().replace(/[^a-z0-9]/g, '')
  if (n === 'wsl' || n === 'wsllocalhost') return `${ICON_PREFIX}:wsl`
  for (const [words, icon] of DISTRO_RULES) if (words.some((w) => n.includes(w))) return `${ICON_PREFIX}:${icon}`
  return `${ICON_PREFIX}:linux`
}
