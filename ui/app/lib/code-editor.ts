// The built-in editor's CodeMirror view: extensions, theme, language detection, Vim mode and
// the commands of the editor's context menu. Loaded on demand by the editor dialog, so the
// page's first paint does not carry CodeMirror; language packs load only when a file needs one.
import { basicSetup } from 'codemirror'
import { Compartment, EditorSelection, EditorState, Prec, Text, type Extension } from '@codemirror/state'
import { EditorView, keymap } from '@codemirror/view'
import { indentLess, indentMore, indentSelection, insertTab, redo, redoDepth, selectAll, undo, undoDepth } from '@codemirror/commands'
import { HighlightStyle, LanguageDescription, syntaxHighlighting } from '@codemirror/language'
import { closeSearchPanel, openSearchPanel } from '@codemirror/search'
import { tags as t } from '@lezer/highlight'
import { Vim, getCM, vim } from '@replit/codemirror-vim'
import type { ThemeRecord } from '~/lib/themes'

export type VimModeLabel = 'NORMAL' | 'INSERT' | 'VISUAL' | 'REPLACE' | 'OFF'

export interface EditorLook {
  theme: ThemeRecord
  isLight: boolean
  fontSize: number
  fontFamily: string
}

export interface EditorCallbacks {
  save: () => void
  requestClose: () => void
  /** After every document change: whether it differs from the baseline, its length and line count. */
  onDoc: (dirty: boolean, chars: number, lines: number) => void
  onCursor: (line: number, column: number) => void
  onMode: (label: VimModeLabel) => void
}

const first = (...values: Array<string | undefined>): string => values.find((v) => !!v) ?? 'inherit'

/** The editor theme and highlight style of a theme record. */
export function editorTheme(look: EditorLook): Extension {
  const ui = look.theme.ui
  const term = look.theme.terminal
  const light = look.isLight
  const caret = first(term.cursor, ui.accent)
  const fg = first(term.foreground, ui.textMain)
  const theme = EditorView.theme(
    {
      '&': { height: '100%', fontSize: `${look.fontSize}px`, fontFamily: look.fontFamily, backgroundColor: ui.bgPane, color: fg },
      '.cm-scroller': { overflow: 'auto', lineHeight: '1.55', fontFamily: look.fontFamily },
      '.cm-content': { padding: '10px 0', caretColor: caret },
      '.cm-cursor, .cm-dropCursor': { borderLeft: `2px solid ${caret}` },
      '.cm-gutters': { backgroundColor: ui.bgPane, color: ui.textMuted, borderRight: `1px solid ${ui.border}`, paddingRight: '8px' },
      '.cm-activeLineGutter': { backgroundColor: 'transparent', color: ui.accent, fontWeight: 'bold' },
      '.cm-activeLine': { backgroundColor: first(ui.bgHover, light ? 'rgba(0, 0, 0, 0.04)' : 'rgba(255, 255, 255, 0.04)') },
      '.cm-selectionBackground': { backgroundColor: first(term.selectionBackground, light ? 'rgba(99, 102, 241, 0.2)' : 'rgba(99, 102, 241, 0.3)') },
      '&.cm-focused .cm-selectionBackground': {
        backgroundColor: first(term.selectionBackground, light ? 'rgba(99, 102, 241, 0.28)' : 'rgba(99, 102, 241, 0.38)'),
      },
      '.cm-searchMatch': { backgroundColor: 'rgba(234, 179, 8, 0.3)', outline: '1px solid rgba(234, 179, 8, 0.5)' },
      '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: 'rgba(234, 179, 8, 0.5)' },
      '.cm-foldGutter': { paddingLeft: '4px', color: ui.textMuted },
      '.cm-vim-panel': {
        padding: '4px 12px', fontFamily: look.fontFamily, fontSize: '12px', backgroundColor: ui.bgHeader,
        borderTop: `1px solid ${ui.border}`, color: ui.textMain, minHeight: '28px', display: 'flex', alignItems: 'center',
      },
      '.cm-vim-panel input': { background: 'transparent', color: ui.accent, width: '100%', border: 'none', outline: 'none' },
      '.cm-fat-cursor': { background: caret, opacity: '0.75' },
      '&:not(.cm-focused) .cm-fat-cursor': { background: 'none', opacity: '1', outline: `1px solid ${caret}` },
    },
    { dark: !light },
  )
  const style = HighlightStyle.define([
    { tag: [t.keyword, t.modifier], color: first(term.magenta, ui.accent), fontWeight: '600' },
    { tag: [t.name, t.deleted, t.character, t.macroName], color: fg },
    { tag: [t.propertyName], color: first(term.cyan, term.brightCyan, ui.accentSecondary) },
    { tag: [t.function(t.variableName), t.function(t.propertyName), t.labelName], color: first(term.blue, term.brightBlue, ui.accentSecondary) },
    { tag: [t.color, t.constant(t.name), t.standard(t.name)], color: first(term.yellow, term.brightYellow) },
    { tag: [t.definition(t.name), t.separator], color: first(term.cyan, ui.accent) },
    {
      tag: [t.typeName, t.className, t.number, t.changed, t.annotation, t.self, t.namespace],
      color: first(term.yellow, term.brightYellow),
    },
    { tag: [t.operator, t.operatorKeyword, t.url, t.escape, t.regexp, t.link, t.special(t.string)], color: first(term.cyan, ui.accentSecondary) },
    { tag: [t.meta, t.comment], color: first(term.brightBlack, ui.textMuted), fontStyle: 'italic' },
    { tag: t.strong, fontWeight: 'bold' },
    { tag: t.emphasis, fontStyle: 'italic' },
    { tag: t.strikethrough, textDecoration: 'line-through' },
    { tag: t.link, color: ui.accent, textDecoration: 'underline' },
    { tag: t.heading, color: first(term.red, ui.accent), fontWeight: 'bold' },
    { tag: [t.atom, t.bool, t.special(t.variableName)], color: first(term.brightMagenta, term.magenta) },
    { tag: [t.processingInstruction, t.string, t.inserted, t.special(t.string)], color: first(term.green, term.brightGreen) },
    { tag: t.invalid, color: first(term.red, '#ff5555') },
  ])
  return [theme, syntaxHighlighting(style)]
}

/** The line separator that keeps a file's line endings: CRLF when the text has one, else LF. */
export function lineSeparatorOf(text: string): string {
  return text.includes('\r\n') ? '\r\n' : '\n'
}

function textOf(content: string): Text {
  return Text.of(content.split(lineSeparatorOf(content)))
}

/** The description of CodeMirror's language list that claims a file name, or null. */
export async function matchLanguage(fileName: string): Promise<LanguageDescription | null> {
  const { languages } = await import('@codemirror/language-data')
  return LanguageDescription.matchFilename(languages, fileName)
}

function vimMode(view: EditorView): 'insert' | 'visual' | 'normal' | null {
  const cm = getCM(view)
  const state = cm?.state.vim as { insertMode?: boolean; visualMode?: boolean } | undefined
  if (!state) return null
  return state.insertMode ? 'insert' : state.visualMode ? 'visual' : 'normal'
}

export interface ExHandlers {
  save: () => Promise<boolean>
  close: () => void
  requestClose: () => void
}

/** The Ex commands :w, :write, :wq, :x, :q, :quit and :q!; global to the page. */
export function registerExCommands(h: ExHandlers): void {
  try {
    Vim.defineEx('write', 'w', () => void h.save())
    const saveAndClose = async () => {
      if (await h.save()) h.close()
    }
    Vim.defineEx('wq', 'wq', () => void saveAndClose())
    Vim.defineEx('x', 'x', () => void saveAndClose())
    Vim.defineEx('quit', 'q', (_cm: unknown, params: { argString?: string }) => {
      if ((params.argString ?? '').trim() === '!') h.close()
      else h.requestClose()
    })
  } catch (err) {
    console.error('Failed to register Vim Ex commands:', err)
  }
}

export class CodeEditor {
  readonly view: EditorView
  private readonly vimSlot = new Compartment()
  private readonly themeSlot = new Compartment()
  private readonly langSlot = new Compartment()
  private readonly sepSlot = new Compartment()
  private baseline: Text
  private vimOn: boolean
  private languageLoad = 0
  private modeListener: ((e: { mode: string; subMode?: string }) => void) | null = null

  constructor(parent: HTMLElement, content: string, opts: { vim: boolean; look: EditorLook; callbacks: EditorCallbacks }) {
    const cb = opts.callbacks
    this.vimOn = opts.vim
    this.baseline = textOf(content)
    const insertLike = () => !this.vimOn || vimMode(this.view) === 'insert'
    const extensions: Extension[] = [
      this.vimSlot.of(opts.vim ? vim({ status: true }) : []),
      basicSetup,
      this.themeSlot.of(editorTheme(opts.look)),
      this.langSlot.of([]),
      this.sepSlot.of(EditorState.lineSeparator.of(lineSeparatorOf(content))),
      Prec.highest(
        keymap.of([
          { key: 'Escape', run: () => this.vimOn && (this.leaveToNormal(), true) },
          { key: 'Ctrl-[', run: () => this.vimOn && (this.leaveToNormal(), true) },
        ]),
      ),
      Prec.high(
        keymap.of([
          {
            key: 'Tab',
            run: (view) => {
              if (!insertLike()) return false
              return view.state.selection.ranges.some((r) => !r.empty) ? indentMore(view) : insertTab(view)
            },
          },
          { key: 'Shift-Tab', run: (view) => insertLike() && indentLess(view) },
        ]),
      ),
      keymap.of([
        { key: 'Mod-s', preventDefault: true, run: () => (cb.save(), true) },
        { key: 'Mod-w', preventDefault: true, run: () => (cb.requestClose(), true) },
      ]),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) cb.onDoc(!u.state.doc.eq(this.baseline), u.state.doc.length, u.state.doc.lines)
        if (u.docChanged || u.selectionSet) {
          const head = u.state.selection.main.head
          const line = u.state.doc.lineAt(head)
          cb.onCursor(line.number, head - line.from + 1)
        }
      }),
    ]
    this.view = new EditorView({ parent, state: EditorState.create({ doc: this.baseline, extensions }) })
    this.attachModeListener(cb.onMode)
    cb.onDoc(false, this.view.state.doc.length, this.view.state.doc.lines)
    cb.onCursor(1, 1)
    cb.onMode(opts.vim ? 'NORMAL' : 'OFF')
  }

  private attachModeListener(onMode: (label: VimModeLabel) => void) {
    const cm = getCM(this.view)
    if (!cm) return
    if (this.modeListener) cm.off('vim-mode-change', this.modeListener)
    this.modeListener = (e) => onMode(e.mode.toUpperCase() as VimModeLabel)
    cm.on('vim-mode-change', this.modeListener)
    this.onMode = onMode
  }

  private onMode: (label: VimModeLabel) => void = () => {}

  /** The document with its own line separator (a CRLF file stays CRLF). */
  text(): string {
    return this.view.state.sliceDoc()
  }

  isDirty(): boolean {
    return !this.view.state.doc.eq(this.baseline)
  }

  /** The saved or loaded text becomes the baseline; the answer is whether the document differs from it. */
  setBaseline(content: string): boolean {
    this.baseline = textOf(content)
    return this.isDirty()
  }

  /** Replaces the whole document in one change (undo keeps the previous text). */
  replaceDocument(content: string): void {
    this.baseline = textOf(content)
    this.view.dispatch({ effects: this.sepSlot.reconfigure(EditorState.lineSeparator.of(lineSeparatorOf(content))) })
    this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: this.baseline } })
  }

  setLook(look: EditorLook): void {
    this.view.dispatch({ effects: this.themeSlot.reconfigure(editorTheme(look)) })
  }

  /** Swaps the Vim key map in or out; the document, history and cursor stay. */
  setVim(on: boolean): void {
    this.vimOn = on
    this.view.dispatch({ effects: this.vimSlot.reconfigure(on ? vim({ status: true }) : []) })
    this.modeListener = null
    if (on) this.attachModeListener(this.onMode)
    this.onMode(on ? 'NORMAL' : 'OFF')
    this.view.focus()
  }

  /** Escape to the Vim key map; the label read back from its state. */
  leaveToNormal(): void {
    const cm = getCM(this.view)
    if (cm) Vim.handleKey(cm, '<Esc>', 'user')
    this.view.focus()
    const mode = vimMode(this.view)
    this.onMode(mode === 'insert' ? 'INSERT' : mode === 'visual' ? 'VISUAL' : 'NORMAL')
  }

  /** Detects the language of a file name; answers the label shown in the status bar. */
  async detectLanguage(fileName: string | undefined, onLabel: (label: string) => void): Promise<void> {
    const load = ++this.languageLoad
    const desc = fileName ? await matchLanguage(fileName).catch(() => null) : null
    if (load !== this.languageLoad) return
    if (!desc) {
      onLabel('Plain Text')
      this.view.dispatch({ effects: this.langSlot.reconfigure([]) })
      return
    }
    onLabel(desc.name)
    try {
      const support = await desc.load()
      if (load === this.languageLoad) this.view.dispatch({ effects: this.langSlot.reconfigure(support) })
    } catch (err) {
      console.warn('Failed to load language grammar:', err)
    }
  }

  focus(): void {
    this.view.focus()
  }

  /** Puts the cursor at the start of a line (1-based, kept within the document) and scrolls it to the middle. */
  goToLine(line: number): void {
    const doc = this.view.state.doc
    const at = doc.line(Math.min(Math.max(1, Math.floor(line)), doc.lines)).from
    this.view.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: 'center' }) })
  }

  measure(): void {
    this.view.requestMeasure()
  }

  destroy(): void {
    const cm = getCM(this.view)
    if (cm && this.modeListener) cm.off('vim-mode-change', this.modeListener)
    this.view.destroy()
  }

  // ---- Context menu ----
  hasSelection(): boolean {
    return this.view.state.selection.ranges.some((r) => !r.empty)
  }
  canUndo(): boolean {
    return undoDepth(this.view.state) > 0
  }
  canRedo(): boolean {
    return redoDepth(this.view.state) > 0
  }
  /** Moves the cursor to a clicked point unless the click lies inside a selection. */
  placeCursorAt(x: number, y: number): void {
    const pos = this.view.posAtCoords({ x, y })
    if (pos === null) return
    const sel = this.view.state.selection.main
    if (sel.empty || pos < sel.from || pos > sel.to) this.view.dispatch({ selection: EditorSelection.cursor(pos) })
  }
  selectionText(): string {
    const s = this.view.state
    return s.selection.ranges.map((r) => s.sliceDoc(r.from, r.to)).join(s.lineBreak)
  }
  deleteSelection(): void {
    this.view.dispatch(this.view.state.replaceSelection(''))
    this.view.focus()
  }
  insertText(text: string): void {
    this.view.dispatch(this.view.state.replaceSelection(text))
    this.view.focus()
  }
  undo(): void {
    undo(this.view)
    this.view.focus()
  }
  redo(): void {
    redo(this.view)
    this.view.focus()
  }
  selectAll(): void {
    selectAll(this.view)
    this.view.focus()
  }
  openSearch(): void {
    openSearchPanel(this.view)
  }
  closeSearch(): void {
    closeSearchPanel(this.view)
    this.view.focus()
  }
  indentSelection(): void {
    indentSelection(this.view)
    this.view.focus()
  }
}
