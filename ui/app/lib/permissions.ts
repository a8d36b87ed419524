// The permissions dialog's algebra: nine boxes (owner, group, others × read, write, execute),
// their octal digits and symbolic text, the octal field's parsing, and the command's arguments.

/** Nine booleans: owner r w x, group r w x, others r w x. */
export type PermissionBits = boolean[]
export type TargetType = 'all' | 'files' | 'dirs'

export function bitsFromMode(mode: number): PermissionBits {
  return Array.from({ length: 9 }, (_, i) => (mode & (0o400 >> i)) !== 0)
}

export function modeFromBits(bits: PermissionBits): number {
  return bits.reduce((m, on, i) => (on ? m | (0o400 >> i) : m), 0)
}

/** Three octal digits, such as "644". */
export function digitsOf(bits: PermissionBits): string {
  return modeFromBits(bits).toString(8).padStart(3, '0')
}

export function symbolicOf(bits: PermissionBits, isDir: boolean): string {
  return (isDir ? 'd' : '-') + bits.map((on, i) => (on ? 'rwx'[i % 3] : '-')).join('')
}

/** The mode the dialog opens with: the low nine bits, or 755 / 644 when the item has none. */
export function initialMode(item: { is_dir: boolean; permissions?: number | null }): number {
  const low = (item.permissions ?? 0) & 0o777
  if (item.permissions) return low
  return item.is_dir ? 0o755 : 0o644
}

/** The boxes a typed octal text stands for, or null when it stands for none (boxes stay). */
export function bitsFromText(text: string): PermissionBits | null {
  let t = text.trim()
  if (t.startsWith('0')) t = t.slice(1)
  if (!/^[0-7]{3}$/.test(t)) return null
  return bitsFromMode(parseInt(t, 8))
}

export interface SetPermissionsArgs {
  sessionId: string
  path: string
  permissions: number
  recursive: boolean
  targetType: TargetType | null
}

/** Arguments of sftp_set_permissions; recursion applies to folders only. */
export function setPermissionsArgs(
  sessionId: string,
  item: { path: string; is_dir: boolean },
  bits: PermissionBits,
  recursive: boolean,
  targetType: TargetType,
): SetPermissionsArgs {
  const deep = item.is_dir && recursive
  return { sessionId, path: item.path, permissions: modeFromBits(bits), recursive: deep, targetType: deep ? targetType : null }
}
