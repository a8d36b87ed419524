// Folder comparison of the local pane with the right pane: its state, the result recomputed from
// the listings the browser has, the row styles and the two sync directions.
import { computed, ref, watch, type Ref } from 'vue'
import {
  compareFolders, compareRowStyle, entriesToSend, type CompareCriteria, type CompareEntry, type ComparisonResult,
} from '~/lib/folder-comparison'

export interface ComparisonOptions<T extends CompareEntry> {
  isComparing: Ref<boolean>
  hideIdenticalFiles: Ref<boolean>
  sessionId(): string | null
  leftPaneSource(): string
  localFiles(): readonly T[]
  remoteFiles(): readonly T[]
  onBatchUpload(entries: T[]): unknown
  onBatchDownload(entries: T[]): unknown
}

export function useDirectoryComparison<T extends CompareEntry>(o: ComparisonOptions<T>) {
  const compareCriteria = ref<CompareCriteria>('size_and_time')
  const available = () => !!o.sessionId() && o.leftPaneSource() === 'local'

  const comparisonResult = computed<ComparisonResult | null>(() =>
    o.isComparing.value && available() ? compareFolders(o.localFiles(), o.remoteFiles(), compareCriteria.value) : null,
  )

  function toggleComparison() {
    if (!o.sessionId()) return
    if (o.leftPaneSource() !== 'local') {
      o.isComparing.value = false
      return
    }
    o.isComparing.value = !o.isComparing.value
    if (!o.isComparing.value) o.hideIdenticalFiles.value = false
  }
  watch(o.leftPaneSource, (src) => {
    if (src !== 'local') o.isComparing.value = false
  })

  function syncLocalToRemote() {
    const r = comparisonResult.value
    if (!r || !o.sessionId()) return
    const list = entriesToSend(o.localFiles(), r.localMap, true)
    if (list.length > 0) return o.onBatchUpload(list)
  }
  function syncRemoteToLocal() {
    const r = comparisonResult.value
    if (!r || !o.sessionId()) return
    const list = entriesToSend(o.remoteFiles(), r.remoteMap, false)
    if (list.length > 0) return o.onBatchDownload(list)
  }

  const styleOf = (pane: 'local' | 'remote', e: CompareEntry) => {
    const r = comparisonResult.value
    if (!o.isComparing.value || !r) return null
    return compareRowStyle((pane === 'local' ? r.localMap : r.remoteMap).get(e.name), pane, r.stats.totalDiffs)
  }
  /** While identical entries are hidden, a pane shows only entries with a differing status. */
  function shownWhileComparing(pane: 'local' | 'remote', e: CompareEntry): boolean {
    const r = comparisonResult.value
    if (!o.isComparing.value || !o.hideIdenticalFiles.value || !r) return true
    const info = (pane === 'local' ? r.localMap : r.remoteMap).get(e.name)
    return !!info && info.status !== 'identical'
  }

  return {
    compareCriteria, comparisonResult, toggleComparison, syncLocalToRemote, syncRemoteToLocal,
    getLocalRowCompareStyle: (e: CompareEntry) => styleOf('local', e),
    getRemoteRowCompareStyle: (e: CompareEntry) => styleOf('remote', e),
    shownWhileComparing,
  }
}

export type DirectoryComparison = ReturnType<typeof useDirectoryComparison>
