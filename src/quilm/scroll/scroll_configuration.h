#pragma once

// The ambient scroll behaviour in QML. `ScrollConfiguration { behavior: ... }` sets it for the
// views below; `ScrollConfiguration.behavior` reads the nearest one (the frame's desktop
// behaviour without one). The value type `scrollBehavior` copies itself with one change
// (`withOverscrollIndicator(false)`) and gives a Flickable what to bind:
// `boundsBehavior: ScrollConfiguration.behavior.boundsBehavior`,
// `interactive: ScrollConfiguration.behavior.interactive(contentHeight, height)`.

#include "quilm/scope/scope_attached.h"
#include "quilm/scroll/scroll_behavior.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtQuick/QQuickItem>

namespace trevix {

class ScrollBehaviorValue {
  Q_GADGET
  QML_VALUE_TYPE(scrollBehavior)
  Q_PROPERTY(bool bouncing READ bouncing CONSTANT)
  Q_PROPERTY(bool alwaysScrollable READ alwaysScrollable CONSTANT)
  Q_PROPERTY(bool overscrollIndicator READ overscrollIndicator CONSTANT)
  Q_PROPERTY(bool scrollbars READ scrollbars CONSTANT)
  Q_PROPERTY(int boundsBehavior READ boundsBehavior CONSTANT)

 public:
  ScrollBehaviorValue() : m_behavior(materialScrollBehavior()) {}
  explicit ScrollBehaviorValue(ScrollBehavior behavior) : m_behavior(behavior) {}

  const ScrollBehavior& behavior() const { return m_behavior; }
  bool bouncing() const { return m_behavior.physics == ScrollPhysicsKind::bouncing; }
  bool alwaysScrollable() const { return m_behavior.alwaysScrollable; }
  bool overscrollIndicator() const { return m_behavior.overscrollIndicator; }
  bool scrollbars() const { return m_behavior.scrollbars; }
  int boundsBehavior() const { return static_cast<int>(scrollBoundsOf(m_behavior)); }

  Q_INVOKABLE bool interactive(double contentExtent, double viewExtent) const;
  Q_INVOKABLE bool scrollbarShown(double contentExtent, double viewExtent) const;
  Q_INVOKABLE trevix::ScrollBehaviorValue withOverscrollIndicator(bool shown) const;
  Q_INVOKABLE trevix::ScrollBehaviorValue withScrollbars(bool shown) const;
  // Clamping or bouncing ends, and whether the view scrolls when its content fits.
  Q_INVOKABLE trevix::ScrollBehaviorValue withPhysics(bool bouncing, bool alwaysScrollable) const;

  friend bool operator==(const ScrollBehaviorValue& a, const ScrollBehaviorValue& b) {
    return a.m_behavior == b.m_behavior;
  }

 private:
  ScrollBehavior m_behavior;
};

class ScrollConfigurationAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(trevix::ScrollBehaviorValue behavior READ behavior NOTIFY behaviorChanged)

 public:
  explicit ScrollConfigurationAttached(QObject* attachee);
  ScrollBehaviorValue behavior() const { return m_behavior; }

 Q_SIGNALS:
  void behaviorChanged();

 protected:
  void resolve() override;

 private:
  void take(const ScrollBehaviorValue& behavior);
  ScrollBehaviorValue m_behavior;
};

class ScrollConfiguration : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(trevix::ScrollConfigurationAttached)
  Q_PROPERTY(
      trevix::ScrollBehaviorValue behavior READ behavior WRITE setBehavior NOTIFY behaviorChanged)

 public:
  explicit ScrollConfiguration(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  ScrollBehaviorValue behavior() const { return m_behavior; }
  void setBehavior(const ScrollBehaviorValue& behavior);

  static ScrollConfigurationAttached* qmlAttachedProperties(QObject* object);

 Q_SIGNALS:
  void behaviorChanged();

 private:
  ScrollBehaviorValue m_behavior;
};

}  // namespace trevix
