// What each drawn row of a file pane shows (name parts, kind, size, date, permissions, owner, git
// letter, style, selection, drop light), computed once per drawn row and update.
import { computed, type Ref } from 'vue'
import { gitColor, usePermissionTitles } from '~/composables/usePaneColumns'
import type { RowWindow } from '~/composables/useVirtualRows'
import { fileKindLabel, formatDate, formatSize, ownerGroupText, permissionString, splitNameMatch } from '~/lib/file-display'
import { gitLetter } from '~/lib/pane-rules'
import type { LocalFileEntry, SftpFileEntry } from '~/stores/sftp'

export type PaneEntry = SftpFileEntry | LocalFileEntry

export interface PaneRowOptions {
  isLocal: Ref<boolean>
  isLeftPane: () => boolean
  searchQuery: () => string
  selectedPaths: () => ReadonlySet<string>
  activeDropFolder: () => { pane: string; path: string } | null
  parentPath: () => string | null
  getRowStyle: () => ((isLeft: boolean, path: string, entry: PaneEntry) => Record<string, string>) | undefined
  getGitStatus: () => ((isLocal: boolean, entry: PaneEntry) => string | null) | undefined
  /** Sizes of folders the user had calculated, by path. */
  dirSizes: () => Record<string, number> | undefined
  visibleRows: Readonly<Ref<Array<{ item: PaneEntry; index: number }>>>
  windowState: Readonly<Ref<RowWindow>>
}

export function usePaneRowViews(o: PaneRowOptions) {
  /** The left pane in either view answers to the "local" drop lights. */
  const dropPane = () => (o.isLocal.value || o.isLeftPane() ? 'local' : 'remote')
  const isDropTarget = (path: string) => {
    const d = o.activeDropFolder()
    return !!d && d.pane === dropPane() && d.path === path
  }
  const parentIsDropTarget = computed(() => {
    const p = o.parentPath()
    return !!p && isDropTarget(p)
  })
  const rowStyle = (e: PaneEntry) => o.getRowStyle()?.(o.isLocal.value || o.isLeftPane(), e.path, e) ?? {}
  const gitWord = (e: PaneEntry) => (o.isLeftPane() && !o.isLocal.value ? null : o.getGitStatus()?.(o.isLocal.value, e) ?? null)
  function sizeCell(e: PaneEntry): { text: string; title?: string; computed: boolean } {
    if (e.is_dir) {
      const s = o.dirSizes()?.[e.path]
      if (typeof s === 'number') return { text: formatSize(s), title: `Calculated Directory Size: ${formatSize(s)}`, computed: true }
      return { text: '-', computed: false }
    }
    return { text: formatSize(e.size), computed: false }
  }
  const permTitle = usePermissionTitles()

  const rowViews = computed(() => {
    const local = o.isLocal.value
    const query = o.searchQuery()
    const selected = o.selectedPaths()
    return o.visibleRows.value.map(({ item, index }) => {
      const git = gitWord(item)
      const perm = local ? '' : permissionString(item.permissions, item.is_dir, item.is_symlink)
      return {
        item,
        index,
        slot: index - o.windowState.value.startIndex,
        parts: splitNameMatch(item.name, query),
        kind: fileKindLabel(item),
        size: sizeCell(item),
        date: formatDate(item.modified),
        perm,
        permTitle: local ? '' : permTitle(item, perm),
        owner: local ? '' : ownerGroupText(item),
        git: git ? { word: git, letter: gitLetter(git), color: gitColor(git) } : null,
        style: rowStyle(item),
        selected: selected.has(item.path),
        open: isDropTarget(item.path),
      }
    })
  })

  return { rowViews, parentIsDropTarget }
}

export type PaneRowView = ReturnType<typeof usePaneRowViews>['rowViews']['value'][number]
