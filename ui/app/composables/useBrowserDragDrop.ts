// Drag and drop between the panes and onto folder rows: the drop target the rows draw open.
import { ref } from 'vue'

export interface DropTarget {
  pane: string
  path: string
}

export function useBrowserDragDrop() {
  const activeDropFolder = ref<DropTarget | null>(null)
  return { activeDropFolder }
}
