// Pure helpers of the transfer pipeline: listed names, paths, failure texts and transfer ids.

/** A listed name may become the last component of a local path only when it cannot leave the folder. */
export function isSafeListedName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !name.includes('/') && !name.includes('\0')
}

export function unsafeNameMessage(name: string): string {
  return `Refused unsafe file name from server: "${name.replace(/\0/g, '\\0')}" (contains "/" or NUL, or is "." or "..")`
}

export function trimTrailingSlashes(p: string): string {
  return p.replace(/\/+$/, '')
}

/** Joins a name to a normalised folder; an emptied folder gives "/" + name when it was absolute. */
export function joinPath(folder: string, name: string, wasAbsolute: boolean): string {
  if (folder) return `${folder}/${name}`
  return wasAbsolute ? `/${name}` : name
}

export function parentFolder(path: string): string {
  const p = trimTrailingSlashes(path)
  const i = p.lastIndexOf('/')
  if (i < 0) return ''
  return i === 0 ? '/' : p.slice(0, i)
}

const SESSION_MISSING = /^(?:Source |Destination )?Session '[^']*' not (?:found|connected)$/

/** The text of a transfer whose connection is gone: it names the server, not a session id. */
export function connectionClosedMessage(server: string): string {
  return `The connection to ${server} is closed; connect to the server again, then requeue`
}

/** A back-end failure as the row shows it: a missing session is told as a closed connection. */
export function transferFailureText(text: string, server: string): string {
  return SESSION_MISSING.test(text) ? connectionClosedMessage(server) : text
}

export function plural(n: number, word: string): string {
  return `${n.toLocaleString()} ${word}${n === 1 ? '' : 's'}`
}

export type TransferKind =
  | 'dl' | 'ul' | 'r2r' | 'ign-dl' | 'ign-ul' | 'ign-r2r' | 'crawl-dl' | 'crawl-ul' | 'crawl-r2r'
  | 'dl-dir-err' | 'ul-dir-err' | 'r2r-dir-err' | 'dl-err' | 'ul-err' | 'r2r-err'

/** kind-ms-xxxxx-counter; the counter keeps ids minted in one millisecond apart. */
export function createIdMaker(now: () => number = Date.now, random: () => number = Math.random) {
  let counter = 0
  return (kind: string): string => {
    let rnd = ''
    while (rnd.length < 5) rnd += Math.floor(random() * 36).toString(36)
    return `${kind}-${now()}-${rnd}-${counter++}`
  }
}

export type Way = 'download' | 'upload' | 'r2r'
