/*
 * Holds the state of the preview's startup view and hands it to a QML item as texts, colors and
 * rectangles. Phase, failure and screenshot calls change member fields and emit `changed()`; size
 * and inset changes recompute `m_layout` and emit `layoutChanged()`. The web content is placed
 * from C++ by `placeWebContent`, which needs both the content and the screen item and so is called
 * whenever either arrives or the layout moves. A capture starts in `saveScreenshot` and stays in
 * flight until `showScreenshotSaved` or `showScreenshotFailed` is called. The layout is y-up, so
 * rectangles and points are flipped on their way to and from Qt.
 */
#include "host/startup_view/trevix_rivu_preview_startup_view.h"

#include "host/startup_view/preview_startup_colors.h"
#include "host/startup_view/preview_startup_png.h"
#include "host/startup_view/preview_startup_texts.h"

#include "base/clock.h"
#include "base/log.h"
#include "quilm/press/icon_catalog.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <cstdio>
#include <utility>

namespace trevix {

namespace {

QString qText(const std::string& text) {
  return QString::fromStdString(text);
}

// Packs the image into a data URL, so QML can load it without a file. Size in points times pixel
// ratio gives back the image's own pixels: 84 pixels at ratio 2 are 42 points, drawn at scale 2.
// If no PNG can be made the URL is empty, which `applyProjectIdentity` reads as no icon.
QUrl imageSource(const QImage& image) {
  QByteArray bytes;
  if (const auto png = renderPNG(image, image.deviceIndependentSize(), image.devicePixelRatio())) {
    bytes = *png;
  }
  if (bytes.isEmpty()) return {};
  return QUrl(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64()));
}

// Suits rectangles that share one parent, since a single height flips them all. The order stays
// lower-left, lower-right, upper-left, upper-right.
QVariantList itemRects(const std::array<QRectF, 4>& rects, double parentHeight) {
  QVariantList list;
  for (const QRectF& rect : rects) list.append(toItemRect(rect, parentHeight));
  return list;
}

int glyph(const char* name) {
  return static_cast<int>(iconGlyph(name));
}

}  // namespace

TrevixRivuPreviewStartupView::TrevixRivuPreviewStartupView(Options options, Clock& clock,
                                                           std::shared_ptr<DebugLog> log,
                                                           QObject* parent)
    : QObject(parent),
      m_look(PreviewStartupLook::of(options.presentation, options.includesWindowChrome)),
      m_surfaceName(std::move(options.surfaceName)),
      m_clock(clock),
      m_log(std::move(log)),
      m_reassuranceText(qText(PreviewStartupTexts::reassurance())),
      m_screenshotText(qText(PreviewStartupTexts::screenshot())) {
  // The first pass uses the initial size and insets, so `m_layout` is filled before `setSize` is
  // called.
  m_layout = PreviewStartupLayout::of(m_look, m_size, m_webContentInsets);
  if (m_look.includesWindowChrome) applyProjectIdentity(options.projectIcon, options.projectName);
  // Set directly instead of through `showPhase`, as there is no earlier text to compare with and
  // no one to notify yet.
  m_statusText = qText(statusTextOf(options.phase));
}

TrevixRivuPreviewStartupView::~TrevixRivuPreviewStartupView() {
  // The content belongs to its owner: it leaves the screen before the item goes.
  if (m_webContent && m_item) m_webContent->setParentItem(nullptr);
  // Does nothing when `m_item` is null, as after a failed or absent `createItem`.
  delete m_item;
}

QQuickItem* TrevixRivuPreviewStartupView::createItem(QQmlEngine& engine, QQuickItem* parent) {
  // A second call returns the existing item and ignores its arguments, so the item keeps its first
  // engine and parent.
  if (m_item) return m_item;
  QQmlComponent component(
      &engine, QUrl(QStringLiteral("qrc:/qt/qml/TrevixStartupView/PreviewStartupView.qml")));
  // `view` is passed as an initial property so that bindings find it when they are first
  // evaluated. Until the cast below succeeds, the unique_ptr owns the root and deletes it on the
  // failure path.
  std::unique_ptr<QObject> root(component.createWithInitialProperties(
      {{QStringLiteral("view"), QVariant::fromValue<QObject*>(this)}}));
  auto* item = qobject_cast<QQuickItem*>(root.get());
  if (!item) {
    writeLog("Trevix Rivu preview startup view failed: " +
             component.errorString().trimmed().toStdString());
    return nullptr;
  }
  // Ownership passes to this object, whose destructor deletes the item. `CppOwnership` keeps the
  // QML engine's garbage collector from deleting it first.
  root.release();
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  item->setParentItem(parent);
  m_item = item;
  placeWebContent();
  return item;
}

void TrevixRivuPreviewStartupView::setSize(double width, double height) {
  // Negative sizes become 0. `QSizeF` compares with a small tolerance, so a rounding difference
  // does not start a new layout pass.
  const QSizeF size(std::max(width, 0.0), std::max(height, 0.0));
  if (size == m_size) return;
  m_size = size;
  m_layout = PreviewStartupLayout::of(m_look, m_size, m_webContentInsets);
  // Moves the content before the signal, so receivers of `layoutChanged()` find it already in its
  // new place.
  placeWebContent();
  Q_EMIT layoutChanged();
}

std::string TrevixRivuPreviewStartupView::statusTextOf(const std::string& phase) const {
  return PreviewStartupTexts::statusText(phase, m_look.phone);
}

void TrevixRivuPreviewStartupView::showPhase(const std::string& phase) {
  // After a failure, late phase reports must not replace the failure title; `showLoading` lifts
  // this block.
  if (m_failed) return;
  const QString text = qText(statusTextOf(phase));
  // Compares texts, not phases: two unknown phases share one text, and the second emits nothing.
  if (text == m_statusText) return;
  m_statusText = text;
  Q_EMIT changed();
}

// Undoes everything `showFailure` sets, including the reassurance text it replaced with the
// recovery hint, so a new start after a failure shows the loading card again.
void TrevixRivuPreviewStartupView::showLoading(const std::string& phase) {
  m_failed = false;
  m_overlayVisible = true;
  m_spinnerRunning = true;
  m_failureImageLabel.clear();
  m_reassuranceText = qText(PreviewStartupTexts::reassurance());
  m_statusText = qText(statusTextOf(phase));
  Q_EMIT changed();
}

// The message goes to the log alone; the card shows fixed, localized texts. The overlay is turned
// on again because a failure can follow `revealContent`.
void TrevixRivuPreviewStartupView::showFailure(const std::string& message) {
  m_failed = true;
  m_overlayVisible = true;
  m_spinnerRunning = false;
  m_failureImageLabel = qText(PreviewStartupTexts::failureLabel());
  writeLog("Preview failed: " + message);
  m_statusText = qText(PreviewStartupTexts::failureTitle());
  m_reassuranceText = qText(PreviewStartupTexts::failureRecovery());
  Q_EMIT changed();
}

// Leaves `m_failed` as it is: after a failure, `screenshotEnabled` stays false until
// `showLoading`, even with the overlay hidden.
void TrevixRivuPreviewStartupView::revealContent() {
  m_spinnerRunning = false;
  m_overlayVisible = false;
  Q_EMIT changed();
}

void TrevixRivuPreviewStartupView::applyProjectIdentity(const std::optional<QImage>& icon,
                                                        const std::string& projectName) {
  // The project icon sits in the toolbar, which has no size without window chrome.
  if (!m_look.includesWindowChrome) return;
  if (icon && !icon->isNull()) {
    m_projectIconSource = imageSource(*icon);
    // An image that cannot be encoded leaves an empty source, so the flag follows the URL and not
    // the presence of `icon`.
    m_hasIcon = !m_projectIconSource.isEmpty();
  }
  // Without an image the icon already shown stays; QML shows the folder symbol while none is.
  const PreviewStartupTexts::ProjectIdentity identity =
      PreviewStartupTexts::projectIdentity(projectName);
  m_projectIconLabel = qText(identity.accessibilityLabel);
  m_projectTooltip = identity.tooltip ? qText(*identity.tooltip) : QString();
  Q_EMIT changed();
}

void TrevixRivuPreviewStartupView::attachWebContent(QQuickItem* content) {
  // The previous content is taken off the screen but not deleted, as its owner keeps it. Passing
  // null only detaches; passing the same item again leaves its parent alone.
  if (m_webContent && m_webContent != content) m_webContent->setParentItem(nullptr);
  m_webContent = content;
  placeWebContent();
  // `screenshotEnabled` depends on whether there is content, so attaching and detaching both have
  // to be announced.
  Q_EMIT changed();
}

void TrevixRivuPreviewStartupView::setWebContentInsets(const QMarginsF& insets) {
  m_webContentInsets = insets;
  m_layout = PreviewStartupLayout::of(m_look, m_size, m_webContentInsets);
  placeWebContent();
  Q_EMIT layoutChanged();
}

// Screen and content may arrive in either order; the call that supplies the second one places the
// content.
void TrevixRivuPreviewStartupView::setScreenItem(QQuickItem* screen) {
  m_screen = screen;
  placeWebContent();
}

void TrevixRivuPreviewStartupView::placeWebContent() {
  if (!m_webContent || !m_screen) return;
  if (m_webContent->parentItem() != m_screen) m_webContent->setParentItem(m_screen);
  // Below the loading card, which QML stacks above every content; not below zero, which would
  // draw it under the screen's own black fill.
  m_webContent->setZ(0);
  // The content lies in the screen, so the screen's height does the flip. With a screen 776 high
  // and insets of 50 on top and 20 below, y-up 20 and height 706 become 776 - 20 - 706 = 50, the
  // top inset.
  const QRectF frame = toItemRect(m_layout.webContent, m_layout.screen.height());
  m_webContent->setPosition(frame.topLeft());
  m_webContent->setSize(frame.size());
}

void TrevixRivuPreviewStartupView::setScreenshotHandler(std::function<void()> handler) {
  m_screenshotHandler = std::move(handler);
  Q_EMIT changed();
}

// Built from fields that several methods change, so each of them emits `changed()` after its
// change to have this read again.
bool TrevixRivuPreviewStartupView::screenshotEnabled() const {
  return m_webContent && m_screenshotHandler && !m_overlayVisible && !m_failed &&
         !m_screenshotInFlight;
}

void TrevixRivuPreviewStartupView::saveScreenshot() {
  // Ignores a second request while one is in flight. The overlay and failure conditions are
  // checked in `screenshotEnabled`, not here.
  if (m_screenshotInFlight || !m_screenshotHandler) return;
  m_screenshotFeedback.reset();
  // Set before the handler runs, because the handler may report its result at once; setting it
  // afterwards would leave the capture marked as in flight for good.
  m_screenshotInFlight = true;
  m_screenshotSucceeded = false;
  m_screenshotFailed = false;
  Q_EMIT changed();
  // A copy: the handler may replace itself.
  const std::function<void()> handler = m_screenshotHandler;
  handler();
}

void TrevixRivuPreviewStartupView::showScreenshotSaved(const std::string& fileName,
                                                       const std::string& folderLabel,
                                                       bool copied) {
  // The flags change before `announce`, which emits `changed()`: `colors()` reads them for the
  // screenshot tint, and text and color have to switch together.
  m_screenshotInFlight = false;
  m_screenshotSucceeded = true;
  m_screenshotFailed = false;
  announce(qText(PreviewStartupTexts::screenshotSaved(fileName, folderLabel, copied)));
  startFeedbackTimer();
}

void TrevixRivuPreviewStartupView::showScreenshotFailed(const std::string& message) {
  m_screenshotInFlight = false;
  m_screenshotSucceeded = false;
  m_screenshotFailed = true;
  // The cause is kept for the log, while the user gets the fixed failure text.
  writeLog("Preview capture failed: " + message);
  announce(qText(PreviewStartupTexts::screenshotFailed()));
  startFeedbackTimer();
}

void TrevixRivuPreviewStartupView::announce(const QString& text) {
  // Without announcements in the accessibility interface, the button's name carries the news
  // until the feedback ends.
  m_announcement = text;
  m_screenshotText = text;
  Q_EMIT changed();
}

void TrevixRivuPreviewStartupView::startFeedbackTimer() {
  // The `QPointer` becomes null when the view is destroyed, so a callback that still arrives does
  // nothing. Storing the result replaces the handle of an earlier feedback.
  m_screenshotFeedback =
      m_clock.singleShot(kFeedbackDuration, [self = QPointer<TrevixRivuPreviewStartupView>(this)] {
        if (!self) return;
        self->m_screenshotSucceeded = false;
        self->m_screenshotFailed = false;
        self->m_announcement.clear();
        // Gives the button back the name that `announce` overwrote.
        self->m_screenshotText = qText(PreviewStartupTexts::screenshot());
        Q_EMIT self->changed();
      });
}

// Closes nothing itself: whoever receives the signal decides.
void TrevixRivuPreviewStartupView::closePreview() {
  Q_EMIT closeRequested();
}

std::optional<QByteArray> TrevixRivuPreviewStartupView::composeScreenshotPNG(const QImage& image,
                                                                             double scale) const {
  // The same frame as in `placeWebContent`, so the content sits in the picture where it sits on
  // the screen. A screen of 376 by 776 at scale 2 gives 752 by 1552 pixels.
  const QRectF content = toItemRect(m_layout.webContent, m_layout.screen.height());
  // The namespace is needed: inside the class the unqualified name finds this member and not the
  // free function.
  return trevix::composeScreenshotPNG(image, m_layout.screen.size(), content, QColor(Qt::black),
                                      scale);
}

bool TrevixRivuPreviewStartupView::isOnDeviceBezel(QPointF point) const {
  return m_layout.isOnDeviceBezel(toItemPoint(point, m_size.height()));
}

// Takes a point in the view's y-down coordinates, while the result names the sides as seen. In a
// view 800 high, (5, 790) becomes (5, 10), which is left and bottom on a phone device of 400 by
// 800.
std::optional<PreviewResizeCorner> TrevixRivuPreviewStartupView::deviceResizeCorner(
    QPointF point) const {
  return m_layout.deviceResizeCorner(toItemPoint(point, m_size.height()));
}

QString TrevixRivuPreviewStartupView::titleText() const {
  return qText(PreviewStartupTexts::title(m_look.phone));
}

QString TrevixRivuPreviewStartupView::surfaceText() const {
  return qText(m_surfaceName);
}

// A fixed picture of a status bar: the time does not come from `m_clock`.
QString TrevixRivuPreviewStartupView::timeText() {
  return QStringLiteral("9:41");
}

QString TrevixRivuPreviewStartupView::statusBarText() {
  return QStringLiteral(u"\u25CF  )))  \u25B0");
}

QString TrevixRivuPreviewStartupView::closeText() {
  return qText(PreviewStartupTexts::closePreview());
}

QString TrevixRivuPreviewStartupView::dragText() {
  return qText(PreviewStartupTexts::dragPreview());
}

// Fixed measures that do not depend on size or state, so no signal goes with them. The keys are
// the interface to QML, where a key that is not in the map reads as undefined without an error.
QVariantMap TrevixRivuPreviewStartupView::metrics() {
  using S = PreviewStartupShapes;
  return {{QStringLiteral("toolbarRadius"), S::kToolbarRadius},
          {QStringLiteral("controlsRadius"), S::kControlsRadius},
          {QStringLiteral("cardRadius"), S::kCardRadius},
          {QStringLiteral("dynamicIslandRadius"), S::kDynamicIslandRadius},
          {QStringLiteral("homeIndicatorRadius"), S::kHomeIndicatorRadius},
          {QStringLiteral("deviceBorderWidth"), S::kDeviceBorderWidth},
          {QStringLiteral("cardMaximumWidth"), S::kCardMaximumWidth},
          {QStringLiteral("cardSideMargin"), S::kCardSideMargin},
          {QStringLiteral("cardInset"), S::kCardInset},
          {QStringLiteral("spinnerSize"), S::kSpinnerSize},
          {QStringLiteral("failureImageSize"), S::kFailureImageSize},
          {QStringLiteral("stackSpacing"), S::kStackSpacing},
          {QStringLiteral("afterSpinner"), S::kAfterSpinner},
          {QStringLiteral("afterTitle"), S::kAfterTitle},
          {QStringLiteral("afterSurface"), S::kAfterSurface},
          {QStringLiteral("afterStatus"), S::kAfterStatus},
          {QStringLiteral("titleFontSize"), S::kTitleFontSize},
          {QStringLiteral("surfaceFontSize"), S::kSurfaceFontSize},
          {QStringLiteral("statusFontSize"), S::kStatusFontSize},
          {QStringLiteral("reassuranceFontSize"), S::kReassuranceFontSize},
          {QStringLiteral("timeFontSize"), S::kTimeFontSize},
          {QStringLiteral("statusBarFontSize"), S::kStatusBarFontSize},
          {QStringLiteral("toolbarSymbolSize"), S::kToolbarSymbolSize},
          {QStringLiteral("statusMaximumLines"), S::kStatusMaximumLines},
          {QStringLiteral("reassuranceMaximumLines"), S::kReassuranceMaximumLines},
          {QStringLiteral("gripWidth"), kPreviewGripSize.width()},
          {QStringLiteral("gripHeight"), kPreviewGripSize.height()}};
}

// The keys name the use and the arguments name the catalog's icon, so an icon can be exchanged
// here without touching QML.
QVariantMap TrevixRivuPreviewStartupView::glyphs() {
  return {{QStringLiteral("camera"), glyph("photo_camera")},
          {QStringLiteral("checkmark"), glyph("check_circle")},
          {QStringLiteral("close"), glyph("close")},
          {QStringLiteral("folder"), glyph("folder")},
          {QStringLiteral("caution"), glyph("warning")}};
}

QVariantList TrevixRivuPreviewStartupView::gripDots() {
  QVariantList dots;
  for (const QRectF& dot : previewGripDots()) {
    // The dots lie in the grip image, so its height of 12 does the flip: the first row moves from
    // y 1.5 to 7.5 and is the lower one on screen too.
    dots.append(toItemRect(dot, kPreviewGripSize.height()));
  }
  return dots;
}

// Colors are not stored, so the signal is enough to have `colors()` read again with the new flag.
void TrevixRivuPreviewStartupView::setDark(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  Q_EMIT changed();
}

QVariantMap TrevixRivuPreviewStartupView::colors() const {
  // Computed anew on each call from the look and four flags. A method that changes one of these
  // flags has to emit `changed()`, or QML keeps the old colors.
  const PreviewStartupColors c =
      PreviewStartupColors::of(m_look, {.dark = m_dark,
                                        .failed = m_failed,
                                        .screenshotSucceeded = m_screenshotSucceeded,
                                        .screenshotFailed = m_screenshotFailed});
  return {{QStringLiteral("toolbarFill"), c.toolbarFill},
          {QStringLiteral("toolbarBorder"), c.toolbarBorder},
          {QStringLiteral("controlsFill"), c.controlsFill},
          {QStringLiteral("cornerSurfaceFill"), c.cornerSurfaceFill},
          {QStringLiteral("deviceFill"), c.deviceFill},
          {QStringLiteral("deviceBorder"), c.deviceBorder},
          {QStringLiteral("screenFill"), c.screenFill},
          {QStringLiteral("screenBorder"), c.screenBorder},
          {QStringLiteral("overlayFill"), c.overlayFill},
          {QStringLiteral("cardFill"), c.cardFill},
          {QStringLiteral("cardBorder"), c.cardBorder},
          {QStringLiteral("dynamicIslandFill"), c.dynamicIslandFill},
          {QStringLiteral("homeIndicatorFill"), c.homeIndicatorFill},
          {QStringLiteral("title"), c.title},
          {QStringLiteral("surface"), c.surface},
          {QStringLiteral("status"), c.status},
          {QStringLiteral("reassurance"), c.reassurance},
          {QStringLiteral("failureImage"), c.failureImage},
          {QStringLiteral("divider"), c.divider},
          {QStringLiteral("screenshotTint"), c.screenshotTint},
          {QStringLiteral("closeTint"), c.closeTint},
          {QStringLiteral("gripTint"), c.gripTint},
          {QStringLiteral("statusBarText"), c.statusBarText}};
}

// Flips each rectangle with the height of its own parent; another height would shift it. In the
// controls, 163 high, the close button at y 8 moves to 163 - 8 - 40 = 115 and the project icon at
// 113 to 8, so the icon is on top. Parts the look does not have stay in the map with an empty
// size. The web content's frame is left out, as `placeWebContent` sets it directly.
QVariantMap TrevixRivuPreviewStartupView::layoutMap() const {
  const PreviewStartupLayout& l = m_layout;
  const double height = m_size.height();
  const double screenHeight = l.screen.height();
  const double controlsHeight = l.controls.height();
  return {{QStringLiteral("toolbar"), toItemRect(l.toolbar, height)},
          {QStringLiteral("toolbarCorners"), itemRects(l.toolbarCorners, height)},
          {QStringLiteral("grabber"), toItemRect(l.grabber, l.toolbar.height())},
          {QStringLiteral("controls"), toItemRect(l.controls, l.toolbar.height())},
          {QStringLiteral("grip"), toItemRect(l.grip, l.grabber.height())},
          {QStringLiteral("closeButton"), toItemRect(l.closeButton, controlsHeight)},
          {QStringLiteral("divider"), toItemRect(l.divider, controlsHeight)},
          {QStringLiteral("screenshotButton"), toItemRect(l.screenshotButton, controlsHeight)},
          {QStringLiteral("projectIcon"), toItemRect(l.projectIcon, controlsHeight)},
          {QStringLiteral("device"), toItemRect(l.device, height)},
          {QStringLiteral("deviceCorners"), itemRects(l.deviceCorners, height)},
          {QStringLiteral("deviceRadius"), m_look.deviceCornerRadius()},
          {QStringLiteral("screen"), toItemRect(l.screen, l.device.height())},
          {QStringLiteral("screenRadius"), m_look.screenCornerRadius()},
          {QStringLiteral("overlay"), toItemRect(l.overlay, screenHeight)},
          {QStringLiteral("dynamicIsland"), toItemRect(l.dynamicIsland, screenHeight)},
          {QStringLiteral("timeLabel"), toItemRect(l.timeLabel, screenHeight)},
          {QStringLiteral("statusLabelRight"), toItemRect(l.statusLabelRight, screenHeight)},
          {QStringLiteral("homeIndicator"), toItemRect(l.homeIndicator, screenHeight)}};
}

// Without a log the line goes to standard output, flushed at once so that it is not held back in
// the buffer.
void TrevixRivuPreviewStartupView::writeLog(const std::string& line) const {
  if (m_log) {
    m_log->write(line);
    return;
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace trevix
