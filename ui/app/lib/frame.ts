// Behaviour of the application frame: view switch, tab selection, the shortcut
// dispatcher with its repeat guard and the window-wide key rules.
import { ref, watch } from 'vue'
import { findKeymapAction, isFileManagerAction, isTextEntryTarget, matchesShortcut, type Keymaps } from '~/lib/keymaps'
import { local } from '~/lib/storage'
import { zoomKind } from '~/lib/terminal-keys'
import type { SessionRecord } from '~/stores/ssh'

export type FrameView = 'terminal' | 'sftp'
export const VIEW_KEY = 'tarnvale_active_tab'
export const REPEAT_GUARD_MS = 150

export function isFtpSession(s: SessionRecord | null | undefined): boolean {
  return !!s && (s.protocol === 'ftp' || s.protocol === 'ftps')
}

/** The line that changes the remote shell into a folder, the path single-quoted. */
export function cdCommand(path: string): string {
  return `cd '${path.replace(/'/g, `'\\''`)}'\n`
}

export interface FrameDeps {
  ssh: {
    sessions: SessionRecord[]
    activeSessionId: string | null
    activeSession: SessionRecord | null
    setActiveSession(id: string): void
    disconnect(id: string): Promise<void>
  }
  sftp: { switchSession(id: string | null, defaultRemotePath?: string): void; clearSession(id: string): void }
  settings: {
    keymaps: Keymaps
    isSettingsModalOpen: boolean
    openSettings(tab?: string): void
    closeSettings(): void
    zoomInTerminal(): void
    zoomOutTerminal(): void
    resetTerminalZoom(): void
  }
  writeStdin: (sessionId: string, data: string) => Promise<unknown>
  /** Whether a dialog of the page is open (the dialog host); it suspends the global shortcuts. */
  otherDialogOpen?: () => boolean
  afterSelect?: (sessionId: string) => void
  now?: () => number
  repeatGuardMs?: number
}

export function useFrame(deps: FrameDeps) {
  const now = deps.now ?? (() => Date.now())
  const guardMs = deps.repeatGuardMs ?? REPEAT_GUARD_MS
  const view = ref<FrameView>('terminal')
  const connectionManagerOpen = ref(false)
  const ptySize = ref({ cols: 80, rows: 24 })
  let lastAction = ''
  let lastActionTime = 0

  watch(view, (v) => local.setItem(VIEW_KEY, v), { flush: 'sync' })

  const activeIsFtp = () => isFtpSession(deps.ssh.activeSession)

  function selectSession(id: string) {
    deps.ssh.setActiveSession(id)
    const s = deps.ssh.sessions.find((x) => x.sessionId === id)
    deps.sftp.switchSession(id, s?.defaultRemotePath)
    if (isFtpSession(s)) view.value = 'sftp'
    deps.afterSelect?.(id)
  }

  async function closeSession(id: string) {
    deps.sftp.clearSession(id)
    await deps.ssh.disconnect(id)
  }

  async function openTerminalHere(path: string, sessionId?: string) {
    const target = sessionId ?? deps.ssh.activeSessionId
    if (!target) return
    if (target !== deps.ssh.activeSessionId) selectSession(target)
    view.value = 'terminal'
    await deps.writeStdin(target, cdCommand(path))
  }

  function toggleView() {
    if (activeIsFtp()) view.value = 'sftp'
    else view.value = view.value === 'terminal' ? 'sftp' : 'terminal'
  }

  function switchToTerminal() {
    if (!activeIsFtp()) view.value = 'terminal'
  }

  function switchToFiles() {
    view.value = 'sftp'
  }

  function stepSession(delta: number) {
    const list = deps.ssh.sessions
    if (list.length < 2) return
    const i = list.findIndex((s) => s.sessionId === deps.ssh.activeSessionId)
    const next = list[(((i < 0 ? 0 : i) + delta) % list.length + list.length) % list.length]!
    selectSession(next.sessionId)
  }

  function toggleSettingsKeymap() {
    if (deps.settings.isSettingsModalOpen) deps.settings.closeSettings()
    else deps.settings.openSettings('keymap')
  }

  function dispatch(action: string) {
    const t = now()
    if (action === lastAction && t - lastActionTime < guardMs) return
    lastAction = action
    lastActionTime = t
    switch (action) {
      case 'openKeymap':
        toggleSettingsKeymap()
        break
      case 'toggleView':
        toggleView()
        break
      case 'switchToTerminal':
        switchToTerminal()
        break
      case 'switchToFiles':
        switchToFiles()
        break
      case 'nextSession':
        stepSession(1)
        break
      case 'prevSession':
        stepSession(-1)
        break
      default:
        break
    }
  }

  function dialogsOpen() {
    return connectionManagerOpen.value || deps.settings.isSettingsModalOpen || !!deps.otherDialogOpen?.()
  }

  /** Actions raised from inside a terminal. */
  function onTerminalAction(action: string) {
    if (!dialogsOpen()) dispatch(action)
  }

  function onKeydown(e: KeyboardEvent) {
    const mod = e.ctrlKey || e.metaKey
    const isP = e.key.toLowerCase() === 'p' || e.code === 'KeyP'
    if (mod && !e.shiftKey && !e.altKey && isP && view.value !== 'terminal') e.preventDefault()
    if (
      matchesShortcut(e, deps.settings.keymaps.openKeymap) ||
      (mod && e.shiftKey && !e.altKey && isP) ||
      (mod && !e.shiftKey && !e.altKey && (e.key === ',' || e.code === 'Comma'))
    ) {
      e.preventDefault()
      e.stopPropagation()
      toggleSettingsKeymap()
      return
    }
    if (dialogsOpen()) return
    if (isTextEntryTarget(e.target) && !(e.ctrlKey && e.key === 'Tab')) return
    if (view.value === 'terminal') {
      const zoom = zoomKind(e)
      if (zoom) {
        if (zoom === 'in') deps.settings.zoomInTerminal()
        else if (zoom === 'out') deps.settings.zoomOutTerminal()
        else deps.settings.resetTerminalZoom()
        e.preventDefault()
        e.stopPropagation()
        return
      }
    }
    if (view.value === 'sftp' && (e.key === 'F2' || (e.key === 'Tab' && !e.ctrlKey))) return
    const action = findKeymapAction(e, deps.settings.keymaps)
    if (!action || isFileManagerAction(action)) return
    e.preventDefault()
    e.stopPropagation()
    dispatch(action)
  }

  /** The saved view at start, unless the active session is FTP. */
  function restoreView() {
    const saved = local.getItem(VIEW_KEY)
    if (saved === 'terminal' || saved === 'sftp') view.value = saved
    if (activeIsFtp()) view.value = 'sftp'
  }

  return {
    view, connectionManagerOpen, ptySize,
    selectSession, closeSession, openTerminalHere, toggleView, switchToTerminal, switchToFiles,
    nextSession: () => stepSession(1), prevSession: () => stepSession(-1),
    dispatch, onKeydown, onTerminalAction, restoreView, dialogsOpen,
  }
}
