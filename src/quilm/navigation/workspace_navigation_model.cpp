/*
 * Adapts the page stack to Qt types. Calls convert their arguments and go straight to the
 * controller; the changed() signal comes back through the listener set up in the constructor, not
 * from the calls themselves. A change made directly on a shared controller therefore reaches QML
 * in the same way.
 */
#include "quilm/navigation/workspace_navigation_model.h"

#include <utility>

namespace trevix {

namespace {

WorkspacePage pageOf(const QString& key, const QVariant& builder) {
  return WorkspacePage{key.toStdString(), builder};
}

}  // namespace

WorkspaceNavigationModel::WorkspaceNavigationModel(QObject* parent)
    : WorkspaceNavigationModel(std::make_shared<WorkspaceNavigationController>(), parent) {}

// The controller must not be null: it is used at once, and by every later call without a check.
WorkspaceNavigationModel::WorkspaceNavigationModel(
    std::shared_ptr<WorkspaceNavigationController> controller, QObject* parent)
    : QObject(parent), m_controller(std::move(controller)) {
  m_listener = m_controller->addListener([this] { Q_EMIT changed(); });
}

WorkspaceNavigationModel::~WorkspaceNavigationModel() {
  // A shared controller can outlive this object, and the listener captures `this`, so it has to be
  // taken off here.
  m_controller->removeListener(m_listener);
}

// Builds a new list on each read, so QML holds a snapshot and cannot change the stack through it.
QVariantList WorkspaceNavigationModel::pages() const {
  QVariantList list;
  for (const WorkspacePage& page : m_controller->pages()) {
    list.append(QVariantMap{{QStringLiteral("key"), QString::fromStdString(page.key)},
                            {QStringLiteral("builder"), page.builder}});
  }
  return list;
}

void WorkspaceNavigationModel::push(const QString& key, const QVariant& builder) {
  m_controller->push(pageOf(key, builder));
}

void WorkspaceNavigationModel::setActive(const QString& key, const QVariant& builder) {
  m_controller->setActive(pageOf(key, builder));
}

void WorkspaceNavigationModel::setRoot(const QString& key, const QVariant& builder) {
  m_controller->setRoot(pageOf(key, builder));
}

bool WorkspaceNavigationModel::pop() {
  return m_controller->pop();
}

void WorkspaceNavigationModel::clear() {
  m_controller->clear();
}

void WorkspaceNavigationModel::removePage(const QString& key) {
  m_controller->removePage(key.toStdString());
}

}  // namespace trevix
