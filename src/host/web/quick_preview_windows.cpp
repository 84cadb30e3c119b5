#include "web/quick_preview_windows.h"

#include "web/web_preview_window_geometry.h"

#include "base/value.h"
#include "host/webengine/web_page_view.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <utility>

namespace trevix {

namespace {

std::optional<QRectF> visibleAreaOf(const QScreen* screen) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return QRectF(screen->availableGeometry());
}

Qt::Edges qtEdges(WindowEdges edges) {
  Qt::Edges result;
  if (edges & kEdgeLeft) result |= Qt::LeftEdge;
  if (edges & kEdgeRight) result |= Qt::RightEdge;
  if (edges & kEdgeTop) result |= Qt::TopEdge;
  if (edges & kEdgeBottom) result |= Qt::BottomEdge;
  return result;
}

// The title-less window: presses in its margins and corners resize it, presses on the frame
// around the page drag it, and every other press reaches the page.
class PreviewQuickWindow final : public QQuickWindow {
 public:
  PreviewQuickWindow() { setFlags(Qt::Window | Qt::FramelessWindowHint); }

  std::function<void()> onUserClose;
  QRectF pageArea;  // in window coordinates
  std::string presentation = "desktop";
  bool keepsExactViewport = false;
  bool closingOurselves = false;

  void setFrame(const QRectF& frame) {
    setGeometry(constrainedFrame(frame, visibleAreaOf(screen()), keepsExactViewport).toRect());
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QQuickWindow::mousePressEvent(event);
    const QPointF point = event->position();
    const WindowEdges edges = resizeEdges(point, size(), frameCorner(point));
    if (edges != 0) {
      if (!startSystemResize(qtEdges(edges))) track(event, edges);
      return event->accept();
    }
    if (!pageArea.contains(point)) {
      if (!startSystemMove()) track(event, 0);
      return event->accept();
    }
    QQuickWindow::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!m_tracking) return QQuickWindow::mouseMoveEvent(event);
    const QPointF movement = event->globalPosition() - m_pressedAt;
    if (m_edges == 0) {
      setFrame(m_startFrame.translated(movement));
    } else {
      const QRectF frame = resizedFrame(m_startFrame, movement, m_edges, minimumSize(), maximumSize());
      setFrame(frame);
    }
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!m_tracking) return QQuickWindow::mouseReleaseEvent(event);
    m_tracking = false;
    event->accept();
  }
  void closeEvent(QCloseEvent* event) override {
    QQuickWindow::closeEvent(event);
    if (!closingOurselves && onUserClose) {
      const std::function<void()> handler = onUserClose;
      handler();
    }
  }

 private:
  // The corners of the frame around the page resize from their corner.
  WindowEdges frameCorner(QPointF point) const {
    const QRectF frame(QPointF(0, 0), size());
    return cornerEdges(point, frame, deviceCornerSize(frame, presentation));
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

class QuickPreviewWindow final : public PreviewWindowSurface {
 public:
  explicit QuickPreviewWindow(const PreviewWindowSetup& setup)
      : m_window(std::make_unique<PreviewQuickWindow>()),
        m_phase(setup.phase),
        m_projectName(setup.projectName) {
    m_window->presentation = setup.presentation;
    m_window->setColor(QColor::fromRgbF(0.045f, 0.045f, 0.045f));
    m_window->setMinimumSize(setup.sizing.minimum.toSize());
    m_window->setMaximumSize(setup.sizing.maximum.toSize());
    m_window->setTitle(QString::fromStdString(setup.projectName));
    const std::optional<QRectF> area = visibleAreaOf(nullptr);
    QRectF frame(QPointF(0, 0), setup.sizing.content);
    if (area) {
      frame = setup.centred ? centredStartupFrame(setup.sizing.content, *area)
                            : placedWebPreviewFrame(setup.sizing.content, *area);
    }
    m_window->setGeometry(frame.toRect());
    QObject::connect(m_window.get(), &QQuickWindow::widthChanged, [this] { layoutPage(); });
    QObject::connect(m_window.get(), &QQuickWindow::heightChanged, [this] { layoutPage(); });
    layoutPage();
  }
  ~QuickPreviewWindow() override {
    m_window->onUserClose = nullptr;
    if (m_page && m_page->parentItem() == m_window->contentItem()) m_page->setParentItem(nullptr);
  }

  void setPresentation(const std::string& presentation) override {
    m_window->presentation = presentation;
  }
  void applyProjectIdentity(const std::optional<std::string>&, const std::string& name) override {
    m_projectName = name;
    m_window->setTitle(QString::fromStdString(name));
  }
  void showPhase(const std::string& phase) override {
    if (!m_failure) m_phase = phase;
  }
  void showLoading(const std::string& phase) override {
    m_failure.reset();
    m_phase = phase;
    if (m_page) m_page->setVisible(true);
  }
  void showFailure(const std::string& message) override { m_failure = message; }
  bool showsFailure() const override { return m_failure.has_value(); }
  void revealContent() override {
    if (m_page) m_page->setVisible(true);
  }
  void setWebContentInsets(const WebPreviewSafeArea& insets) override {
    m_insets = insets;
    layoutPage();
  }
  void attachWebContent(WebPreviewPage& page) override;
  void setScreenshotHandler(std::function<void()>) override {}
  void setContentSize(QSizeF size) override {
    m_window->setFrame(QRectF(m_window->position(), size));
  }
  void raise(bool activateApplication) override {
    m_window->show();
    m_window->raise();
    if (activateApplication) m_window->requestActivate();
  }
  void close() override {
    m_window->closingOurselves = true;
    m_window->close();
    m_window->hide();
  }
  void setWillCloseHandler(std::function<void()> handler) override {
    m_window->onUserClose = std::move(handler);
  }

  void layoutPage() {
    // The frame's bezel around the page, and the safe area inside it when the host applies it.
    const double bezel = m_window->presentation == "phone" ? 12 : 10;
    QRectF area(bezel, bezel, m_window->width() - 2 * bezel, m_window->height() - 2 * bezel);
    m_window->pageArea = area;
    area.adjust(m_insets.left, m_insets.top, -m_insets.right, -m_insets.bottom);
    if (m_page) {
      m_page->setPosition(area.topLeft());
      m_page->setSize(area.size());
    }
  }

 private:
  std::unique_ptr<PreviewQuickWindow> m_window;
  QPointer<QQuickItem> m_page;
  std::string m_phase;
  std::string m_projectName;
  std::optional<std::string> m_failure;
  WebPreviewSafeArea m_insets;
};

class QuickWebPreviewPage final : public WebPreviewPage {
 public:
  QuickWebPreviewPage(WebProfiles& profiles, const WebPageSetup& setup, WebPageListener& listener)
      : m_listener(&listener),
        m_view(profiles,
               {.storageName = setup.storageName,
                .scripts = setup.scripts,
                .messageHandlers = setup.messageHandlers},
               callbacks()) {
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
    m_listener = nullptr;
    m_view.clearCallbacks();
  }

 private:
  WebPageCallbacks callbacks() {
    return {.allowNavigation =
                [this](const std::string& url) { return !m_listener || m_listener->allowNavigation(url); },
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

  WebPageListener* m_listener;
  WebPageView m_view;
};

void QuickPreviewWindow::attachWebContent(WebPreviewPage& page) {
  if (m_page) m_page->setParentItem(nullptr);
  m_page = static_cast<QuickWebPreviewPage&>(page).item();
  m_page->setParentItem(m_window->contentItem());
  layoutPage();
}

}  // namespace

QuickPreviewWindows::QuickPreviewWindows(Clock& clock)
    : m_engine(std::make_unique<QQmlEngine>()),
      m_profiles(std::make_unique<WebProfiles>(*m_engine, clock)) {}

QuickPreviewWindows::~QuickPreviewWindows() {
  m_profiles.reset();
  m_engine.reset();
}

std::shared_ptr<PreviewWindowSurface> QuickPreviewWindows::newWindow(
    const PreviewWindowSetup& setup) {
  return std::make_shared<QuickPreviewWindow>(setup);
}

std::shared_ptr<WebPreviewPage> QuickPreviewWindows::newPage(const WebPageSetup& setup,
                                                             WebPageListener& listener) {
  return std::make_shared<QuickWebPreviewPage>(*m_profiles, setup, listener);
}

std::size_t QuickPreviewWindows::profileCount() const {
  return m_profiles->count();
}

}  // namespace trevix
