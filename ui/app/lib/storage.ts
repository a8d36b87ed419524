// Guarded access to the page's local and session storage: a failing or absent
// storage reads as empty and swallows writes, so preferences never break a store.

function area(kind: 'localStorage' | 'sessionStorage'): Storage | null {
  try {
    return typeof window !== 'undefined' ? window[kind] : null
  } catch {
    return null
  }
}

function wrap(kind: 'localStorage' | 'sessionStorage') {
  return {
    getItem(key: string): string | null {
      try {
        return area(kind)?.getItem(key) ?? null
      } catch {
        return null
      }
    },
    setItem(key: string, value: string): void {
      try {
        area(kind)?.setItem(key, value)
      } catch {
        /* storage full or unavailable */
      }
    },
    removeItem(key: string): void {
      try {
        area(kind)?.removeItem(key)
      } catch {
        /* unavailable */
      }
    },
  }
}

export const local = wrap('localStorage')
export const session = wrap('sessionStorage')
export type SafeStorage = typeof local
