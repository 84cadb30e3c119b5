#include "quick_fixture.h"

#include "quilm/engine/quilm_services.h"

#include <QtCore/QAbstractAnimation>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlError>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <chrono>

namespace trevix::test {

namespace {

// The toolkit's animation clock, moved by the fixture alone: its time is what the test advanced,
// never the wall clock, and a frame the window system asks for moves nothing.
class FixtureAnimationDriver final : public QAnimationDriver {
 public:
  void step(qint64 milliseconds) {
    m_elapsed += milliseconds;
    advanceAnimation();
  }
  void advance() override {}
  qint64 elapsed() const override { return m_elapsed; }

 private:
  qint64 m_elapsed = 0;
};

}  // namespace

QuickFixture::QuickFixture() : QuickFixture(nullptr) {}

QuickFixture::QuickFixture(std::shared_ptr<const StringResolver> resolver)
    : engine(std::make_unique<QQmlEngine>()),
      m_animations(std::make_unique<FixtureAnimationDriver>()) {
  m_animations->install();
  QuilmServices::Options options;
  options.clock = &clock;
  options.appearance.watchPortal = false;
  options.resolver = std::move(resolver);
  services = &QuilmServices::install(*engine, std::move(options));
  QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(),
                   [this](const QList<QQmlError>& warnings) {
                     for (const QQmlError& warning : warnings) qmlWarnings.append(warning.toString());
                   });
}

QuickFixture::~QuickFixture() {
  m_objects.clear();
  m_window.reset();
  engine.reset();
  m_animations->uninstall();
}

QObject* QuickFixture::create(const QString& qml) {
  QQmlComponent component(engine.get());
  const QString source = QStringLiteral("import QtQuick\nimport Quilm\n") + qml;
  component.setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/test/Test.qml")));
  QObject* object = component.create();
  if (!object) {
    ADD_FAILURE() << component.errorString().toStdString();
    return nullptr;
  }
  m_objects.emplace_back(object);
  return object;
}

QQuickItem* QuickFixture::show(const QString& qml, int width, int height) {
  auto* item = qobject_cast<QQuickItem*>(create(qml));
  if (!item) {
    ADD_FAILURE() << "not an item";
    return nullptr;
  }
  if (!m_window) m_window = std::make_unique<QQuickWindow>();
  m_window->resize(width, height);
  item->setParentItem(m_window->contentItem());
  item->setSize(QSizeF(width, height));
  m_window->show();
  flushEvents();
  return item;
}

QQuickItem* QuickFixture::showExposed(const QString& qml, int width, int height) {
  QQuickItem* root = show(qml, width, height);
  // The X server maps the window in its own time (longer on a busy machine); a bound keeps a
  // broken server from hanging the test.
  const QDeadlineTimer bound(std::chrono::seconds(30));
  while (m_window && !m_window->isExposed() && !bound.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::msleep(5);
  }
  EXPECT_TRUE(m_window && m_window->isExposed());
  flushEvents();
  return root;
}

void QuickFixture::resize(QQuickItem* root, int width, int height) {
  if (m_window) m_window->resize(width, height);
  if (root) root->setSize(QSizeF(width, height));
  flushEvents();
}

void QuickFixture::advance(Duration by) {
  const Duration frame = std::chrono::milliseconds(16);
  while (by > Duration::zero()) {
    const Duration step = by < frame ? by : frame;
    clock.advance(step);
    static_cast<FixtureAnimationDriver*>(m_animations.get())
        ->step(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
    by -= step;
  }
  flushEvents();
}

void QuickFixture::mouse(QEvent::Type type, QPoint point) {
  // Through the window system's entry, as a real pointer comes: only there does a press record
  // where it went down, which pointer handlers measure their drags from (an event made by hand
  // reads as a drag from wherever the last press was).
  switch (type) {
    case QEvent::MouseButtonPress:
      QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, point);
      break;
    case QEvent::MouseButtonRelease:
      QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, point);
      break;
    case QEvent::MouseMove:
      QTest::mouseMove(m_window.get(), point);
      break;
    default:
      ADD_FAILURE() << "not a mouse event: " << type;
  }
}

void QuickFixture::doubleClick(QPoint point) {
  QTest::mouseDClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, point);
}

QQuickItem* QuickFixture::namedItem(const QString& name) const {
  return m_window ? qobject_cast<QQuickItem*>(findNamed(m_window->contentItem(), name)) : nullptr;
}

bool QuickFixture::showsNamed(const QString& name) const {
  QQuickItem* found = namedItem(name);
  return found && found->isVisible();
}

void QuickFixture::clickNamed(const QString& name) {
  QQuickItem* target = namedItem(name);
  ASSERT_NE(target, nullptr) << name.toStdString();
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  mouse(QEvent::MouseButtonPress, centre.toPoint());
  mouse(QEvent::MouseButtonRelease, centre.toPoint());
}

void QuickFixture::drag(QPoint from, QPoint to) {
  using namespace std::chrono_literals;
  mouse(QEvent::MouseButtonPress, from);
  for (int i = 1; i <= 10; ++i) {
    advance(10ms);
    mouse(QEvent::MouseMove, from + (to - from) * i / 10);
  }
  mouse(QEvent::MouseButtonRelease, to);
  advance(300ms);
}

void QuickFixture::flushEvents() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Views that went away are deleted later; let them go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QImage QuickFixture::grab(const QString& name, QQuickWindow* window) {
  QQuickWindow* target = window ? window : m_window.get();
  if (!target) return {};
  const QImage image = target->grabWindow();
  // The test's registration names the build tree's artefacts folder.
  QString folder = qEnvironmentVariable("TREVIX_ARTEFACT_DIR");
  if (folder.isEmpty()) folder = QStringLiteral("artefacts");
  QDir().mkpath(folder);
  image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
  return image;
}

QObject* findNamed(QObject* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  auto* item = qobject_cast<QQuickItem*>(root);
  if (item) {
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = findNamed(child, name)) return found;
    }
  }
  for (QObject* child : root->children()) {
    // A child item that is also a child object was searched above: searching it twice at every
    // level would take time exponential in the tree's depth.
    const auto* childItem = qobject_cast<QQuickItem*>(child);
    if (item && childItem && childItem->parentItem() == item) continue;
    if (QObject* found = findNamed(child, name)) return found;
  }
  return nullptr;
}

}  // namespace trevix::test
