/*
 * Connects the design editor's engine with the Qt Quick page that shows it. Commands from the page
 * go to the engine's tools, viewport and history, and the property getters read the engine's model
 * afresh. In the other direction the view is the engine's host: it supplies sizes, frames, focus,
 * the clipboard and the modal sheets, and turns reported changes into signals. The canvas and the
 * sheet components should be set before `start`, which opens the engine once the page has a
 * window. Sheets are awaited, so page and view may be gone when one returns; guarded pointers
 * cover this.
 */
#include "design_editor_view.h"

#include "sketch_icon_chooser_model.h"

#include "base/clock.h"
#include "base/enum_names.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/press/icon_catalog.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "sketches/editor/design_editor_controls.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/editor/sketch_icon_chooser.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickWindow>

namespace trevix {

namespace {

using Controls = DesignEditorControls;

QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The caller's properties are handed to the sheet unchanged; the barrier is black at the controls'
// opacity.
ModalSheetOptions sheetOptions(QVariantMap properties) {
  ModalSheetOptions options;
  options.barrierColor = QColor::fromRgbF(0, 0, 0, static_cast<float>(Controls::kBarrierOpacity));
  options.useRootNavigator = true;
  options.properties = std::move(properties);
  return options;
}

// Shown over the page; nothing when the page or the component is gone, or the sheet fails.
QCoro::Task<std::optional<QVariant>> showSheet(QPointer<QQuickItem> page,
                                               QPointer<QQmlComponent> component,
                                               QVariantMap properties) {
  // Guarded pointers are taken by value, so an item destroyed before this call reads as null here
  // instead of dangling.
  if (!page || !component) co_return std::nullopt;
  // Only Error becomes an absent result; another kind of exception still reaches the awaiting
  // caller.
  try {
    co_return co_await ModalSheet::show(page, component, sheetOptions(std::move(properties)));
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

}  // namespace

DesignEditorView::DesignEditorView(Inputs inputs, QObject* parent)
    : QObject(parent),
      m_editorKey(std::move(inputs.editorKey)),
      m_page(inputs.page),
      m_resolver(std::move(inputs.resolver)) {
  // The host has to be set before the engine is created from these inputs. That is why the engine
  // is made in the body, after the members that the host's methods read.
  inputs.editor.host = this;
  m_engine = DesignEditorState::create(std::move(inputs.editor));
}

DesignEditorView::~DesignEditorView() {
  // The pending frame is dropped first, so that no frame is run on an engine that has been
  // disposed.
  m_frame.reset();
  m_engine->dispose();
}

// Resolves through the view's own resolver at each call, so the result is a plain string that does
// not follow later changes by itself.
QString DesignEditorView::text(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

QString DesignEditorView::tool() const {
  return fromView(Controls::toolName(m_engine->model().tools.activeTool));
}

// The glyph depends on the active tool, so it has to be read again whenever the tool changes;
// `changed` signals that.
int DesignEditorView::selectGlyph() const {
  return glyphOf(fromView(Controls::selectionIcon(m_engine->model().tools.activeTool)));
}

QString DesignEditorView::zoomLabel() const {
  return QString::fromStdString(DesignEditorRules::zoomLabel(m_engine->model().viewport.zoomScale));
}

bool DesignEditorView::canUndo() const {
  return !m_engine->model().history.undoStack.empty();
}

bool DesignEditorView::canRedo() const {
  return !m_engine->model().history.redoStack.empty();
}

int DesignEditorView::glyphOf(const QString& name) {
  return static_cast<int>(iconGlyph(name.toStdString()));
}

// One map per tool, in the order of the controls' table. A tool without an icon gets glyph 0, so 0
// must be read as no glyph.
QVariantList DesignEditorView::tools() const {
  QVariantList tools;
  for (const Controls::Tool& tool : Controls::tools()) {
    tools.push_back(QVariantMap{{QStringLiteral("tool"), fromView(Controls::toolName(tool.tool))},
                                {QStringLiteral("label"), fromView(tool.label)},
                                {QStringLiteral("glyph"), tool.icon.empty() ? 0 : glyphOf(fromView(tool.icon))},
                                {QStringLiteral("iconSize"), tool.iconSize},
                                {QStringLiteral("key"), fromView(tool.key)}});
  }
  return tools;
}

// The keys are what QML looks the values up by, here and in the sheets that receive this map as
// `rules`. A renamed key is not caught by the C++ compiler.
QVariantMap DesignEditorView::rules() {
  return {{QStringLiteral("railGap"), Controls::kRailGap},
          {QStringLiteral("toolSpacing"), Controls::kToolSpacing},
          {QStringLiteral("panelPadding"), Controls::kPanelPadding},
          {QStringLiteral("historyRadius"), Controls::kHistoryRadius},
          {QStringLiteral("toolsRadius"), Controls::kToolsRadius},
          {QStringLiteral("panelElevation"), Controls::kPanelElevation},
          {QStringLiteral("panelShadowOpacity"), Controls::kPanelShadowOpacity},
          {QStringLiteral("toolWidth"), Controls::kToolWidth},
          {QStringLiteral("toolHeight"), Controls::kToolHeight},
          {QStringLiteral("toolRadius"), Controls::kToolRadius},
          {QStringLiteral("toolAnimation"), Controls::kToolAnimation},
          {QStringLiteral("toolSelectedFill"), Controls::kToolSelectedFill},
          {QStringLiteral("toolIdleBorderOpacity"), Controls::kToolIdleBorderOpacity},
          {QStringLiteral("zoomElevation"), Controls::kZoomElevation},
          {QStringLiteral("zoomShadowOpacity"), Controls::kZoomShadowOpacity},
          {QStringLiteral("zoomRadius"), Controls::kZoomRadius},
          {QStringLiteral("zoomLabelWidth"), Controls::kZoomLabelWidth},
          {QStringLiteral("zoomLabelHeight"), Controls::kZoomLabelHeight},
          {QStringLiteral("zoomLabelRadius"), Controls::kZoomLabelRadius},
          {QStringLiteral("zoomLabelSize"), Controls::kZoomLabelSize},
          {QStringLiteral("zoomLabelWeight"), Controls::kZoomLabelWeight},
          {QStringLiteral("historyIconSize"), Controls::kHistoryIconSize},
          {QStringLiteral("disabledOpacity"), Controls::kDisabledOpacity},
          {QStringLiteral("railMargin"), Controls::kRailMargin},
          {QStringLiteral("wideScreen"), Controls::kWideScreen},
          {QStringLiteral("textMinLines"), Controls::kTextMinLines},
          {QStringLiteral("textMaxLines"), Controls::kTextMaxLines},
          {QStringLiteral("textCursorWidth"), Controls::kTextCursorWidth},
          {QStringLiteral("textGap"), Controls::kTextGap},
          {QStringLiteral("iconHeightReserve"), Controls::kIconHeightReserve}};
}

// Strings are resolved when the map is built, and a sheet keeps the copy it was opened with. The
// zoom and history labels are fixed English, while the others go through the resolver.
QVariantMap DesignEditorView::texts() const {
#ifdef Q_OS_MACOS
  const QString undo = QStringLiteral("Undo (⌘Z)");
  const QString redo = QStringLiteral("Redo (⌘Y)");
#else
  // The shortcuts are Ctrl's here.
  const QString undo = QStringLiteral("Undo (Ctrl+Z)");
  const QString redo = QStringLiteral("Redo (Ctrl+Y)");
#endif
  return {{QStringLiteral("select"), text(localized(ModalString::select))},
          {QStringLiteral("navigate"), text(localized(ModalString::navigate))},
          {QStringLiteral("cancel"), text(localized(AppString::cancel))},
          {QStringLiteral("done"), text(localized(ModalString::done))},
          {QStringLiteral("brushThickness"), text(localized(ModalString::brushThickness))},
          {QStringLiteral("fine"), text(localized(ModalString::fine))},
          {QStringLiteral("medium"), text(localized(ModalString::medium))},
          {QStringLiteral("bold"), text(localized(ModalString::bold))},
          {QStringLiteral("chooseIcon"), text(localized(ModalString::chooseIcon))},
          {QStringLiteral("searchIcons"), text(localized(ModalString::searchIcons))},
          {QStringLiteral("zoomOut"), QStringLiteral("Zoom out")},
          {QStringLiteral("zoomIn"), QStringLiteral("Zoom in")},
          {QStringLiteral("resetZoom"), QStringLiteral("Reset zoom and center")},
          {QStringLiteral("undo"), undo},
          {QStringLiteral("redo"), redo}};
}

// Code points are passed as integers, looked up by catalogue name, so QML needs no icon names of
// its own.
QVariantMap DesignEditorView::glyphs() {
  const auto glyph = [](const char* name) { return static_cast<int>(iconGlyph(name)); };
  return {{QStringLiteral("check"), glyph("check_rounded")},
          {QStringLiteral("navigate"), glyph("pan_tool_alt_rounded")},
          {QStringLiteral("select"), glyph("near_me_outlined")},
          {QStringLiteral("zoomOut"), glyph("remove_rounded")},
          {QStringLiteral("zoomIn"), glyph("add_rounded")},
          {QStringLiteral("undo"), glyph("undo_rounded")},
          {QStringLiteral("redo"), glyph("redo_rounded")},
          {QStringLiteral("search"), glyph("search")}};
}

void DesignEditorView::setCanvas(QQuickItem* canvas) {
  m_canvas = canvas;
}

void DesignEditorView::setSheets(QQmlComponent* text, QQmlComponent* icons, QQmlComponent* brush) {
  m_textSheet = text;
  m_iconSheet = icons;
  m_brushSheet = brush;
}

// Calls itself again when the page enters a window. Without a page at all it opens the engine at
// once.
void DesignEditorView::start() {
  // The first tool follows the window's width: the engine opens once the page is in a window.
  if (m_page && !m_page->window()) {
    const QPointer<DesignEditorView> self(this);
    // Single-shot, so that later moves between windows do not open the engine a second time.
    connect(m_page, &QQuickItem::windowChanged, this, [self](QQuickWindow* window) {
      if (self && window) self->start();
    }, Qt::SingleShotConnection);
    return;
  }
  m_engine->open();
  // Comes after opening. Without a canvas nothing is scheduled here.
  if (m_canvas) m_engine->viewport().scheduleViewportTransform(m_canvas->size());
}

void DesignEditorView::selectTool(const QString& tool) {
  m_engine->tools().designSelectTool(Controls::toolNamed(tool.toStdString()));
}

// Only starts the engine's flow. The engine's tools get back to the sheet through the host's
// overload of the same name, which takes the current strength and a callback.
void DesignEditorView::showBrushThickness() {
  launch(m_engine->tools().designShowBrushThickness(), "show the brush thickness");
}

// Called with a strength's name while the brush sheet is up; outside that time no callback is set
// and the call does nothing.
void DesignEditorView::chooseBrushStrength(const QString& strength) {
  if (!m_brushChoice) return;
  // Copied before the call because the choice may lead to the member being cleared or replaced
  // while the function is still running.
  const std::function<void(RivuSketchMarkerStrength)> choose = m_brushChoice;
  // A name that matches no strength counts as regular.
  choose(enumFromName<RivuSketchMarkerStrength>(strength.toStdString())
             .value_or(RivuSketchMarkerStrength::regular));
}

void DesignEditorView::zoomIn() {
  m_engine->viewport().zoomBy(DesignEditorRules::kZoomInFactor);
}

void DesignEditorView::zoomOut() {
  m_engine->viewport().zoomBy(DesignEditorRules::kZoomOutFactor);
}

void DesignEditorView::resetZoom() {
  m_engine->viewport().resetViewport();
}

void DesignEditorView::undo() {
  m_engine->history().designUndo();
}

void DesignEditorView::redo() {
  m_engine->history().designRedo();
}

// No size is reported until the canvas has a positive width and height, so the engine can tell a
// canvas not yet laid out from a real one.
std::optional<QSizeF> DesignEditorView::viewportBoxSize() const {
  if (!m_canvas || m_canvas->width() <= 0 || m_canvas->height() <= 0) return std::nullopt;
  return QSizeF(m_canvas->width(), m_canvas->height());
}

// Takes scene coordinates, those of the window's content and not of the screen. Without a canvas
// the point comes back unchanged.
QPointF DesignEditorView::globalToViewport(QPointF global) const {
  return m_canvas ? m_canvas->mapFromScene(global) : global;
}

// Prefers the window's width, falls back to the page's own width outside a window, and gives 0
// without a page.
double DesignEditorView::screenWidth() const {
  QQuickWindow* window = m_page ? m_page->window() : nullptr;
  return window ? window->width() : (m_page ? m_page->width() : 0.0);
}

// At most one frame is waiting at a time: further requests before it fires are absorbed by the
// `m_frame` check. Frames continue only while the engine has work pending, so an idle editor runs
// no timer.
void DesignEditorView::requestFrame() {
  if (m_frame) return;
  const QPointer<DesignEditorView> self(this);
  m_frame = m_engine->clock().singleShot(FramePump::kFrameInterval, [self] {
    if (!self) return;
    // A shared copy holds the engine for the length of the frame, whatever the frame's callbacks
    // do to the view.
    const std::shared_ptr<DesignEditorState> engine = self->m_engine;
    // Cleared before the frame runs; otherwise a request made during the frame would find the old
    // timer still set and be ignored.
    self->m_frame.reset();
    engine->frames().runFrame();
    if (engine->frames().hasPending()) self->requestFrame();
  });
}

void DesignEditorView::takeFocus() {
  if (m_canvas) m_canvas->forceActiveFocus(Qt::MouseFocusReason);
}

// `changes` is a set of bits. Every report is passed on whole through `editorChanged`, while
// `stateChanged` fires just for the tool, zoom and history, so that dragging an element, for
// instance, need not refresh the toolbar's bindings.
void DesignEditorView::changed(unsigned changes) {
  Q_EMIT editorChanged(changes);
  if (changes & (DesignEditorChange::tool | DesignEditorChange::zoom | DesignEditorChange::history)) {
    Q_EMIT stateChanged();
  }
}

// Gives no value when the sheet fails or closes without a text. An empty string is a real answer
// and is returned as such, so the caller can tell clearing the text from cancelling.
QCoro::Task<std::optional<std::string>> DesignEditorView::showTextSheet(
    DesignTextSheetRequest request) {
  const QVariantMap properties{
      {QStringLiteral("initialText"), QString::fromStdString(request.initialText)},
      {QStringLiteral("title"), text(localized(request.annotation ? ModalString::editAnnotation
                                                                   : ModalString::editText))},
      {QStringLiteral("hint"),
       text(localized(request.annotation ? ModalString::annotation : ModalString::text))},
      {QStringLiteral("texts"), texts()},
      {QStringLiteral("rules"), rules()}};
  const std::optional<QVariant> result = co_await showSheet(m_page, m_textSheet, properties);
  // A sheet closed without a result can yield an invalid variant, which does not convert to a
  // string and so counts as cancelled.
  if (!result || !result->canConvert<QString>()) co_return std::nullopt;
  co_return result->toString().toStdString();
}

// Returns a pointer into the icon options, or null when nothing was chosen. The sheet answers with
// one string of the form set:name, and `material:search` is looked up as set `material` and name
// `search`.
QCoro::Task<const IconCatalogEntry*> DesignEditorView::showIconChooser() {
  const QVariantList sets{
      QVariantMap{{QStringLiteral("value"), QStringLiteral("all")},
                  {QStringLiteral("label"), text(localized(ModalString::all))}},
      QVariantMap{{QStringLiteral("value"), QStringLiteral("material")},
                  {QStringLiteral("label"), text(localized(ModalString::material))}},
      QVariantMap{{QStringLiteral("value"), QStringLiteral("cupertino")},
                  {QStringLiteral("label"), text(localized(ModalString::cupertino))}}};
  // One chooser per opening: neither query nor set is remembered.
  const QPointer<SketchIconChooserModel> chooser = new SketchIconChooserModel(sets, this);
  const QVariantMap properties{{QStringLiteral("chooser"), QVariant::fromValue<QObject*>(chooser)},
                               {QStringLiteral("texts"), texts()},
                               {QStringLiteral("rules"), rules()}};
  const std::optional<QVariant> result = co_await showSheet(m_page, m_iconSheet, properties);
  // The chooser is a child of this view, so it is already gone if the view was destroyed while the
  // sheet was open; the guarded pointer then reads null.
  if (chooser) chooser->deleteLater();
  if (!result) co_return nullptr;
  const std::string key = result->toString().toStdString();
  // Split at the first colon, so a name may contain more of them. A result without a colon, such
  // as an empty one, counts as no choice.
  const std::size_t colon = key.find(':');
  if (colon == std::string::npos) co_return nullptr;
  // Both views point into `key`, which therefore has to stay alive until the lookup returns.
  co_return SketchIconOptions::option(std::string_view(key).substr(0, colon),
                                      std::string_view(key).substr(colon + 1));
}

// Completes when the sheet closes. Choices do not come back as its result: the sheet gets this
// view as `editor`, and `chooseBrushStrength` passes them on, so several can arrive during one
// opening.
QCoro::Task<void> DesignEditorView::showBrushThickness(
    RivuSketchMarkerStrength current, std::function<void(RivuSketchMarkerStrength)> onChoose) {
  // Has to be set before the sheet is shown, since a choice that finds no callback is dropped.
  m_brushChoice = std::move(onChoose);
  const QPointer<DesignEditorView> self(this);
  const QVariantMap properties{{QStringLiteral("strength"), fromView(enumName(current))},
                               {QStringLiteral("editor"), QVariant::fromValue<QObject*>(this)},
                               {QStringLiteral("texts"), texts()}};
  co_await showSheet(m_page, m_brushSheet, properties);
  // The view may have been destroyed during the wait, so the member is touched only through the
  // guarded pointer. Clearing it also releases whatever the callback captured.
  if (self) self->m_brushChoice = nullptr;
}

// No value means there is no clipboard; a clipboard without text gives an empty string instead.
QCoro::Task<std::optional<std::string>> DesignEditorView::clipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) co_return std::nullopt;
  co_return clipboard->text().toStdString();
}

void DesignEditorView::setClipboardText(std::string text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text));
  }
}

}  // namespace trevix
