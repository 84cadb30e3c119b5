#pragma once

// One weekly usage dialog for QML: it opens the selected week of the usage meter while it lives,
// follows its controller (given, or its own), the meter and the capacity source, and shows the
// week by metric, day and backend. QML reports the user's choices to the controller through it.
//
// Lifetime: made by the usage scope (or a test) for one opening of the sheet; close() (or its
// destruction) closes the week once and stops listening. It holds the meter and the controller.
// Runs on the GUI thread; the clock must outlive it.

#include "agents/usage/usage_backend_capacity.h"
#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class QQuickItem;

namespace trevix {

template <typename T>
class Future;

class Clock;
class UsageModalController;
class UsageProvider;

class UsageModalView final : public QObject {
  Q_OBJECT
  // UsageViewMaps::modal: title, tabs, navigation, days, pills, flags.
  Q_PROPERTY(QVariantMap content READ content NOTIFY changed)
  // Per capacity: {backend, lines}; empty without capacities.
  Q_PROPERTY(QVariantList capacities READ capacities NOTIFY changed)
  Q_PROPERTY(bool managesProviders READ managesProviders CONSTANT)

 public:
  struct Dependencies {
    std::shared_ptr<UsageProvider> usage;
    // None: the dialog keeps its own, which starts on the current week and "tokens-used".
    std::shared_ptr<UsageModalController> controller{};
    // What notifies when the capacities change; none when they do not.
    std::shared_ptr<Listenable> capacitySource{};
    // None: no capacity section.
    std::function<std::vector<UsageBackendCapacity>()> capacitiesOf{};
    bool managesProviders = false;
    Clock* clock = nullptr;
  };

  static constexpr const char* kSheet = "qrc:/qt/qml/TrevixPreferences/UsageModalSheet.qml";

  explicit UsageModalView(Dependencies dependencies, QObject* parent = nullptr);
  ~UsageModalView() override;

  // Shows the weekly usage sheet on the root navigator of `place` over a dialog of its own, which
  // goes with the sheet; the future completes when the sheet closes (at once without an engine).
  // Throws as ModalSheet::open does.
  static Future<void> showSheet(QQuickItem* place, Dependencies dependencies);

  QVariantMap content() const { return m_content; }
  QVariantList capacities() const { return m_capacities; }
  bool managesProviders() const { return m_deps.managesProviders; }
  const std::shared_ptr<UsageModalController>& controller() const { return m_deps.controller; }

  Q_INVOKABLE void selectTab(const QString& id);
  // A time in the week to show, in milliseconds since the epoch.
  Q_INVOKABLE void selectWeek(double millisecondsSinceEpoch);
  // "" for both backends.
  Q_INVOKABLE void selectBackend(const QString& backend);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void close();

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  Dependencies m_deps;
  Listenable::ListenerId m_controllerListener = 0;
  Listenable::ListenerId m_usageListener = 0;
  Listenable::ListenerId m_capacityListener = 0;
  QVariantMap m_content;
  QVariantList m_capacities;
  bool m_open = false;
};

}  // namespace trevix
