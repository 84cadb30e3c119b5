/*
 * Declares a QObject that presents a page stack to QML as two read-only properties and a set of
 * invokable calls. The state stays in the controller, which several owners may share; the model
 * itself adds only its listener registration.
 */
#pragma once

// QML's handle on a WorkspaceNavigationController (`WorkspaceNavigationController` in QML): its
// own controller, or one that C++ hands over. `pages` lists {key, builder} bottom first.

#include "quilm/navigation/workspace_navigation_controller.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <memory>

namespace trevix {

class WorkspaceNavigationModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceNavigationController)
  Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)
  Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY changed)

 public:
  explicit WorkspaceNavigationModel(QObject* parent = nullptr);
  WorkspaceNavigationModel(std::shared_ptr<WorkspaceNavigationController> controller,
                           QObject* parent = nullptr);
  ~WorkspaceNavigationModel() override;

  // The reference carries no ownership; it is good for as long as the model or another owner keeps
  // the controller.
  WorkspaceNavigationController& controller() const { return *m_controller; }
  QVariantList pages() const;
  bool isEmpty() const { return m_controller->isEmpty(); }

  Q_INVOKABLE void push(const QString& key, const QVariant& builder);
  Q_INVOKABLE void setActive(const QString& key, const QVariant& builder);
  Q_INVOKABLE void setRoot(const QString& key, const QVariant& builder);
  Q_INVOKABLE bool pop();
  Q_INVOKABLE void clear();
  Q_INVOKABLE void removePage(const QString& key);

 Q_SIGNALS:
  // One signal serves both properties, so bindings on isEmpty are evaluated again even when only
  // the pages differ.
  void changed();

 private:
  std::shared_ptr<WorkspaceNavigationController> m_controller;
  // Needed by the destructor to take the listener off again.
  Listenable::ListenerId m_listener = 0;
};

}  // namespace trevix
