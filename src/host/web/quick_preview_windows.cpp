/*
 * Puts web previews on screen with Qt Quick: a frameless window, the startup view drawn inside it,
 * and a web page that the view takes in. The factory at the end owns the QML engine and the web
 * profiles, and windows and pages are built on these shared objects. Mouse presses are caught
 * ahead of the scene and become a resize, a drag or an ordinary press for the view. Page events
 * travel from the web view to the listener until the page is detached.
 */
#include "web/quick_preview_windows.h"

#include "web/web_preview_window_geometry.h"

#include "base/value.h"
#include "host/startup_view/preview_startup_png.h"
#include "host/startup_view/trevix_rivu_preview_startup_view.h"
#include "host/webengine/web_page_view.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickItemGrabResult>
#include <QtQuick/QQuickWindow>

#include <utility>

namespace trevix {

namespace {

// A null screen means the primary one, and no value means there is no screen at all. The available
// geometry leaves out areas the desktop reserves, such as panels.
std::optional<QRectF> visibleAreaOf(const QScreen* screen) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return QRectF(screen->availableGeometry());
}

bool isWayland() {
  // A prefix test, because Qt also has platform names such as "wayland-egl".
  return QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

Qt::Edges qtEdges(WindowEdges edges) {
  Qt::Edges result;
  if (edges & kEdgeLeft) result |= Qt::LeftEdge;
  if (edges & kEdgeRight) result |= Qt::RightEdge;
  if (edges & kEdgeTop) result |= Qt::TopEdge;
  if (edges & kEdgeBottom) result |= Qt::BottomEdge;
  return result;
}

// A corner with right and bottom set gives kEdgeRight | kEdgeBottom, which qtEdges turns into
// Qt::RightEdge | Qt::BottomEdge for the system's resize.
WindowEdges edgesOf(const PreviewResizeCorner& corner) {
  return (corner.left ? kEdgeLeft : 0u) | (corner.right ? kEdgeRight : 0u) |
         (corner.bottom ? kEdgeBottom : 0u) | (corner.top ? kEdgeTop : 0u);
}

std::optional<QImage> imageOf(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  QImage image = QImage::fromData(QByteArray::fromStdString(*bytes));
  // Bytes that do not decode count as no icon rather than as an error.
  if (image.isNull()) return std::nullopt;
  return image;
}

// The title-less window: presses in its margins and in the corners of the toolbar and of the
// device resize it, presses on the toolbar's grip and on the device's bezel drag it, and every
// other press reaches the view (the page, the toolbar's buttons).
class PreviewQuickWindow final : public QQuickWindow {
 public:
  PreviewQuickWindow() {
    setFlags(Qt::Window | Qt::FramelessWindowHint);
    // The window's own mouse handlers come too late: while a tool tip of the toolbar shows, the
    // popups' overlay filters the window's presses and hands them to the scene, so a press on
    // the grip (whose tip shows on hover) never started a drag. The application's filters run
    // before any of the window's own.
    QGuiApplication::instance()->installEventFilter(this);
  }

  // Runs from closeEvent unless closingOurselves is set, so the toolbar's close button and the
  // desktop's close both reach it.
  std::function<void()> onUserClose;
  // Borrowed from QuickPreviewWindow, which clears it before the view is destroyed.
  TrevixRivuPreviewStartupView* view = nullptr;
  bool keepsExactViewport = false;
  bool closingOurselves = false;

  // Frames set while following the mouse and new content sizes both pass through here, so both are
  // held to the visible area and rounded to whole pixels.
  void setFrame(const QRectF& frame) {
    setGeometry(constrainedFrame(frame, visibleAreaOf(screen()), keepsExactViewport).toRect());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // As an application filter this sees the events of every object, so those of others are let
    // through at once. For this window, true means the event is consumed and the scene never gets
    // it.
    if (watched != this) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        return pressed(static_cast<QMouseEvent*>(event));
      case QEvent::MouseMove:
        // Without tracking, moves pass on, so hovering in the toolbar and the page keeps working.
        return m_tracking && moved(static_cast<QMouseEvent*>(event));
      case QEvent::MouseButtonRelease:
        // The press that began the tracking was consumed, so its release is consumed too; the
        // scene would otherwise see a release without a press.
        if (!m_tracking) return false;
        m_tracking = false;
        return true;
      default:
        return false;
    }
  }
  void moveEvent(QMoveEvent* event) override {
    QQuickWindow::moveEvent(event);
    holdOnScreen();
  }
  void resizeEvent(QResizeEvent* event) override {
    QQuickWindow::resizeEvent(event);
    holdOnScreen();
  }
  void closeEvent(QCloseEvent* event) override {
    QQuickWindow::closeEvent(event);
    if (!closingOurselves && onUserClose) {
      // Called through a copy, because the handler may replace onUserClose while it runs, as the
      // startup service does by setting a null handler. The copy keeps the running function alive.
      const std::function<void()> handler = onUserClose;
      handler();
    }
  }

 private:
  // True when the press resizes or drags the window.
  bool pressed(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return false;
    const QPointF point = event->position();
    // Edges are tested before the grip and the bezel, so a press in a corner of the toolbar
    // resizes even where a drag would also be possible.
    const WindowEdges edges = resizeEdges(point, size(), frameCorner(point));
    if (edges != 0) {
      // The desktop's own resize is tried first; false means it has none, and the window then
      // tracks the mouse. The press is consumed either way.
      if (!startSystemResize(qtEdges(edges))) track(event, edges);
      return true;
    }
    if (isOnGrabber(point) || (view && view->isOnDeviceBezel(point))) {
      // Edges of zero tell moved() that this is a drag and not a resize.
      if (!startSystemMove()) track(event, 0);
      return true;
    }
    return false;
  }
  bool moved(QMouseEvent* event) {
    // Measured from the press in global coordinates, because local ones shift as the window moves.
    // Each frame is worked out from the start frame, so rounding does not add up: a window at x
    // 100, pressed at 500 with the mouse now at 530, goes to x 130.
    const QPointF movement = event->globalPosition() - m_pressedAt;
    setFrame(m_edges == 0
                 ? m_startFrame.translated(movement)
                 : resizedFrame(m_startFrame, movement, m_edges, minimumSize(), maximumSize()));
    return true;
  }
  // The toolbar's corners (16 points), else the device frame's.
  WindowEdges frameCorner(QPointF point) const {
    if (!view) return 0;
    // The toolbar's rectangle is tested with the converted point, while the view's device tests
    // take the window point as it is. Mixing the two would miss the corners.
    const QPointF up = toItemPoint(point, height());
    if (const auto hit = cornerHit(up, view->currentLayout().toolbar, kToolbarCornerSize)) {
      return edgesOf(*hit);
    }
    if (const auto hit = view->deviceResizeCorner(point)) return edgesOf(*hit);
    return 0;
  }
  bool isOnGrabber(QPointF point) const {
    if (!view || !view->includesWindowChrome()) return false;
    const QPointF up = toItemPoint(point, height());
    const QRectF& toolbar = view->currentLayout().toolbar;
    if (!toolbar.contains(up)) return false;
    // The grip's rectangle is relative to the toolbar: with the toolbar at (100, 20), the point
    // (130, 30) is tested as (30, 10).
    return view->currentLayout().grabber.contains(up - QPointF(toolbar.x(), toolbar.y()));
  }
  void holdOnScreen() {
    // On Wayland the compositor alone places windows.
    if (!isVisible() || m_tracking || isWayland()) return;
    const QRect held =
        constrainedFrame(QRectF(geometry()), visibleAreaOf(screen()), keepsExactViewport).toRect();
    // Setting the geometry brings another move or resize event and so another call here; the
    // comparison ends that chain once the frame no longer changes.
    if (held != geometry()) setGeometry(held);
  }
  // Where the desktop has no move or resize of its own, the window follows the mouse itself.
  void track(QMouseEvent* event, WindowEdges edges) {
    m_tracking = true;
    m_edges = edges;
    m_pressedAt = event->globalPosition();
    m_startFrame = geometry();
  }

  bool m_tracking = false;
  WindowEdges m_edges = 0;
  QPointF m_pressedAt;
  QRectF m_startFrame;
};

// Joins one PreviewQuickWindow with the view drawn in it and passes the surface's calls to
// whichever of the two handles them. The presentation is fixed by the options given at
// construction.
class QuickPreviewWindow final : public PreviewWindowSurface {
 public:
  QuickPreviewWindow(const PreviewWindowSetup& setup, QQmlEngine& engine, Clock& clock)
      : m_window(std::make_unique<PreviewQuickWindow>()),
        m_view(std::make_unique<TrevixRivuPreviewStartupView>(
            TrevixRivuPreviewStartupView::Options{.projectName = setup.projectName,
                                                  .surfaceName = setup.surfaceName,
                                                  .presentation = setup.presentation,
                                                  .phase = setup.phase,
                                                  .projectIcon = imageOf(setup.iconBytes),
                                                  .includesWindowChrome = true},
            clock, nullptr)) {
    m_window->setColor(Qt::transparent);
    m_window->setMinimumSize(setup.sizing.minimum.toSize());
    m_window->setMaximumSize(setup.sizing.maximum.toSize());
    m_window->setTitle(QString::fromStdString(setup.projectName));
    // No screen is passed, so the first placement is on the primary one. Without any screen the
    // frame stays at the origin with the wanted content size.
    const std::optional<QRectF> area = visibleAreaOf(nullptr);
    QRectF frame(QPointF(0, 0), setup.sizing.content);
    if (area) {
      frame = setup.centred ? centredStartupFrame(setup.sizing.content, *area)
                            : placedWebPreviewFrame(setup.sizing.content, *area);
    }
    m_window->setGeometry(frame.toRect());
    m_view->createItem(engine, m_window->contentItem());
    m_window->view = m_view.get();
    // The toolbar's close button closes the window as the desktop would.
    QObject::connect(m_view.get(), &TrevixRivuPreviewStartupView::closeRequested, m_window.get(),
                     [window = m_window.get()] { window->close(); });
  }
  // Members are destroyed in reverse order, so the window briefly outlives the view. Its pointer
  // and handler are cleared first, or an event during the teardown could reach a destroyed view or
  // a caller that expects no more closes.
  ~QuickPreviewWindow() override {
    m_window->onUserClose = nullptr;
    m_window->view = nullptr;
  }

  // Does nothing, because the view got its presentation when it was built.
  void setPresentation(const std::string&) override {}
  void applyProjectIdentity(const std::optional<std::string>& icon,
                            const std::string& name) override {
    m_view->applyProjectIdentity(imageOf(icon), name);
    m_window->setTitle(QString::fromStdString(name));
  }
  void showPhase(const std::string& phase) override { m_view->showPhase(phase); }
  void showLoading(const std::string& phase) override { m_view->showLoading(phase); }
  void showFailure(const std::string& message) override { m_view->showFailure(message); }
  bool showsFailure() const override { return m_view->failed(); }
  void revealContent() override { m_view->revealContent(); }
  void setWebContentInsets(const WebPreviewSafeArea& insets) override {
    m_view->setWebContentInsets(QMarginsF(insets.left, insets.top, insets.right, insets.bottom));
  }
  // Defined further down, since it needs the complete QuickWebPreviewPage type.
  void attachWebContent(WebPreviewPage& page) override;
  void setScreenshotHandler(std::function<void()> handler) override {
    m_view->setScreenshotHandler(std::move(handler));
  }
  void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                           bool copied) override {
    m_view->showScreenshotSaved(fileName, folderLabel, copied);
  }
  void showScreenshotFailed(const std::string& message) override {
    m_view->showScreenshotFailed(message);
  }
  double devicePixelRatio() const override { return m_window->devicePixelRatio(); }
  // Nothing turns this off again: later frames of this window are all constrained with the flag
  // set.
  void keepExactViewport() override { m_window->keepsExactViewport = true; }
  void capturePng(double pixelRatio, CaptureResult done) override {
    // The page's item as the scene draws it, at the window's own ratio; the view is the context,
    // so a window that goes first answers nothing.
    QQuickItem* content = m_view->webContent();
    // A page that was never attached, or whose item sits in another window, has no picture to
    // give.
    if (!content || content->window() != m_window.get()) return done(std::nullopt);
    const QSizeF points(content->width(), content->height());
    // Grabbed at the screen's density: 400 by 300 points at a window ratio of 2 give 800 by 600
    // pixels. The caller's pixelRatio is applied afterwards, in pngOf.
    const QSize pixels = (points * m_window->devicePixelRatio()).toSize();
    // The grab finishes later and then signals ready; a null result means it could not start, so
    // the caller is answered at once.
    const QSharedPointer<QQuickItemGrabResult> grab = content->grabToImage(pixels);
    if (!grab) return done(std::nullopt);
    QObject::connect(grab.data(), &QQuickItemGrabResult::ready, m_view.get(),
                     [this, grab, points, pixelRatio, done = std::move(done)] {
                       done(pngOf(grab->image(), points, pixelRatio));
                     });
  }
  void setContentSize(QSizeF size) override {
    // The top left corner stays where it is unless constraining the larger frame moves it.
    m_window->setFrame(QRectF(m_window->position(), size));
  }
  void raise(bool activateApplication) override {
    // The window is shown first, so raising also serves for the first appearance; activation is
    // requested separately because it takes the focus from other programs.
    m_window->show();
    m_window->raise();
    if (activateApplication) m_window->requestActivate();
  }
  void close() override {
    // Set before closing, so closeEvent does not report this as the user's close. The toolbar's
    // button closes the window directly and leaves the flag alone.
    m_window->closingOurselves = true;
    m_window->close();
    m_window->hide();
  }
  void setWillCloseHandler(std::function<void()> handler) override {
    m_window->onUserClose = std::move(handler);
  }

 private:
  // The page's picture redrawn at `pixelRatio`: alone, or in the device's screen when it has
  // insets.
  std::optional<QByteArray> pngOf(QImage page, QSizeF points, double pixelRatio) const {
    if (page.isNull()) return std::nullopt;
    // With a ratio of 1 the picture is measured in its own pixels, so the scale comes from the
    // arguments passed on and not from a ratio the grab left on it.
    page.setDevicePixelRatio(1);
    // Margins are null when all four are zero: the page is then drawn alone, otherwise inside the
    // device.
    if (m_view->webContentInsets().isNull()) return renderPNG(page, points, pixelRatio);
    return m_view->composeScreenshotPNG(page, pixelRatio);
  }

  // Declared before the view so that it is destroyed after it; the view's item was created in this
  // window's content item.
  std::unique_ptr<PreviewQuickWindow> m_window;
  std::unique_ptr<TrevixRivuPreviewStartupView> m_view;
};

// Adapts a WebPageView to the page interface by turning its callbacks into calls on the listener.
// The listener is not owned and must live until detach() or the end of the page.
class QuickWebPreviewPage final : public WebPreviewPage {
 public:
  QuickWebPreviewPage(WebProfiles& profiles, const WebPageSetup& setup, WebPageListener& listener)
      : m_listener(&listener),
        m_view(profiles,
               {.storageName = setup.storageName,
                .scripts = setup.scripts,
                .messageHandlers = setup.messageHandlers},
               callbacks()) {
    // Sized before any load, so the first layout of a page already uses the wanted viewport.
    m_view.item()->setSize(setup.viewport);
  }

  QQuickItem* item() const { return m_view.item(); }

  std::optional<QSizeF> viewportSize() const override {
    return QSizeF(m_view.item()->width(), m_view.item()->height());
  }
  void load(const std::string& url, Duration timeout) override { m_view.load(url, timeout); }
  void stop() override { m_view.stop(); }
  void evaluate(const std::string& script, EvaluationResult done) override {
    m_view.evaluate(script, std::move(done));
  }
  void detach() override {
    // Cleared first, so a callback that still arrives finds no listener.
    m_listener = nullptr;
    m_view.clearCallbacks();
  }

 private:
  WebPageCallbacks callbacks() {
    return {.allowNavigation =
                [this](const std::string& url) {
                  // Without a listener navigation is allowed, while the other events are dropped.
                  return !m_listener || m_listener->allowNavigation(url);
                },
            .loadEnded =
                [this](const WebPageEnd& end) {
                  if (m_listener) {
                    m_listener->loadFinished({.succeeded = end.succeeded,
                                              .aborted = end.aborted,
                                              .superseded = end.superseded,
                                              .refusedByListener = end.refused,
                                              .errorDescription = end.errorDescription});
                  }
                },
            .processTerminated =
                [this] {
                  if (m_listener) m_listener->processTerminated();
                },
            .message =
                [this](const std::string& handler, const Value& body) {
                  if (m_listener) m_listener->scriptMessage(handler, body);
                }};
  }

  // Declared before m_view, so it is set by the time the view receives callbacks that read it.
  WebPageListener* m_listener;
  WebPageView m_view;
};

void QuickPreviewWindow::attachWebContent(WebPreviewPage& page) {
  // The cast is unchecked: the page has to be one that newPage of this factory made.
  m_view->attachWebContent(static_cast<QuickWebPreviewPage&>(page).item());
}

}  // namespace

QuickPreviewWindows::QuickPreviewWindows(Clock& clock)
    : m_clock(clock),
      m_engine(std::make_unique<QQmlEngine>()),
      m_profiles(std::make_unique<WebProfiles>(*m_engine, clock)) {
  // The frames' view draws with the design system of the program's own windows.
  QuilmServices::Options options = QuilmServices::optionsFromEnvironment();
  // Clock and resolver are set after the environment's options are read, so they win over anything
  // found there. The services thus share their clock with the windows and the profiles.
  options.clock = &clock;
  options.resolver = std::make_shared<AppStringResolver>();
  QuilmServices::install(*m_engine, std::move(options));
}

QuickPreviewWindows::~QuickPreviewWindows() {
  // The profiles were built on the engine, so they go before it; the explicit order does not
  // depend on how the members are declared.
  m_profiles.reset();
  m_engine.reset();
}

std::shared_ptr<PreviewWindowSurface> QuickPreviewWindows::newWindow(
    const PreviewWindowSetup& setup) {
  // The window gets the engine and the clock by reference, and the factory stays the owner of the
  // engine.
  return std::make_shared<QuickPreviewWindow>(setup, *m_engine, m_clock);
}

std::shared_ptr<WebPreviewPage> QuickPreviewWindows::newPage(const WebPageSetup& setup,
                                                             WebPageListener& listener) {
  return std::make_shared<QuickWebPreviewPage>(*m_profiles, setup, listener);
}

std::size_t QuickPreviewWindows::profileCount() const {
  return m_profiles->count();
}

}  // namespace trevix
