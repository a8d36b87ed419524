// The columns of a file pane's entry table (narrow panes drop the least needed first) and the
// texts of its cells that are shared by many rows.
import { computed, type Ref } from 'vue'
import { octalPermissions } from '~/lib/file-display'
import type { SortColumn } from '~/lib/pane-rules'

const COLUMN_MIN_WIDTH: Partial<Record<SortColumn, number>> = { owner: 700, permissions: 500, type: 430 }
const ALL_COLUMNS: Array<{ key: SortColumn; label: string; cls: string; weight: { local: number; remote: number } }> = [
  { key: 'name', label: 'Name', cls: 'text-left', weight: { local: 44, remote: 31 } },
  { key: 'type', label: 'Type', cls: 'text-left', weight: { local: 18, remote: 13 } },
  { key: 'size', label: 'Size', cls: 'text-right', weight: { local: 12, remote: 10 } },
  { key: 'modified', label: 'Modified', cls: 'text-left', weight: { local: 26, remote: 18 } },
  { key: 'permissions', label: 'Permissions', cls: 'text-left', weight: { local: 0, remote: 16 } },
  { key: 'owner', label: 'Owner / Group', cls: 'text-left', weight: { local: 0, remote: 14 } },
]

export function usePaneColumns(opts: { isLocal: Ref<boolean>; paneWidth: Ref<number>; sortBy: () => string; sortOrder: () => 'asc' | 'desc' }) {
  const columns = computed(() => {
    const kind = opts.isLocal.value ? 'local' : 'remote'
    const w = opts.paneWidth.value
    const shown = ALL_COLUMNS.filter((c) => c.weight[kind] > 0 && !(w > 0 && w < (COLUMN_MIN_WIDTH[c.key] ?? 0)))
    const total = shown.reduce((n, c) => n + c.weight[kind], 0)
    return shown.map((c) => ({ key: c.key, label: c.label, cls: c.cls, width: `${Math.round((c.weight[kind] / total) * 1000) / 10}%` }))
  })
  const shownColumns = computed(() => new Set(columns.value.map((c) => c.key)))
  const col = (key: SortColumn) => shownColumns.value.has(key)
  function headerTitle(c: { key: string; label: string }) {
    if (opts.sortBy() !== c.key) return `Sort by ${c.label}`
    return opts.sortOrder() === 'asc'
      ? `Sorted by ${c.label} (Ascending) - Click to sort Descending`
      : `Sorted by ${c.label} (Descending) - Click to sort Ascending`
  }
  return { columns, col, headerTitle }
}

const GIT_COLORS: Record<string, string> = {
  modified: '#fbbf24', untracked: '#34d399', staged: '#22d3ee', deleted: '#f87171', renamed: '#c084fc', 'has-changes': 'rgba(251, 191, 36, 0.55)',
}
export const gitColor = (w: string) => GIT_COLORS[w] ?? GIT_COLORS['has-changes']

/**
 * The permission cell's title, one text per octal mode and permission text (a link with no mode
 * shows the same text as one with 0777).
 */
export function usePermissionTitles() {
  const permTitles = new Map<string, string>()
  return function permTitle(e: { permissions?: Parameters<typeof octalPermissions>[0]; is_dir: boolean }, perm: string): string {
    const octal = octalPermissions(e.permissions, e.is_dir)
    const key = `${octal}${perm}`
    let t = permTitles.get(key)
    if (t === undefined) {
      t = `Click to edit: chmod ${octal} (${perm})`
      permTitles.set(key, t)
    }
    return t
  }
}
