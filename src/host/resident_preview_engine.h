#pragma once

// One resident preview's engine in this process: its own QML engine with the design system's
// services, its own channel hub (whose "velmora/preview_window_service" the native side serves)
// and inspection extensions, and one run of the preview entry point, whose runtime starts its own
// backend client from `backendApp` and shows the program's own chat and Work panes (as the
// program's composition makes them) over the preview's own feature bindings. Nothing of it is
// shared with the main engine or another preview engine but the services given.
//
// Lifetime: owned by whoever hosts the preview (the native window service; a test; the program
// run as one preview engine); the runtime, its views and the entry point's task go with it, before
// its QML engine. The composition (with its clock and log) must outlive it. Runs on the
// application's loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace trevix {

class ChannelHub;
class GatewayBackendApp;
class InspectionExtensions;
class PreferencesStore;
class PreviewEngine;
class PreviewInstanceRuntimeImpl;
class ProgramComposition;

class ResidentPreviewEngine {
 public:
  static constexpr const char* kEntrypoint = "trevixRivuPreviewEntrypoint";

  struct Services {
    // Borrowed: the program's composition, with its clock and log.
    const ProgramComposition* composition = nullptr;
    // This engine's own client of the application's backend.
    std::shared_ptr<GatewayBackendApp> backendApp;
    std::shared_ptr<PreferencesStore> preferences;
    // What the engine's inspection service calls this engine.
    std::optional<std::string> isolateId{};
  };

  explicit ResidentPreviewEngine(Services services);
  ~ResidentPreviewEngine();
  ResidentPreviewEngine(const ResidentPreviewEngine&) = delete;
  ResidentPreviewEngine& operator=(const ResidentPreviewEngine&) = delete;

  QQmlEngine& qmlEngine() const { return *m_engine; }
  ChannelHub& hub() const { return *m_hub; }
  const std::shared_ptr<InspectionExtensions>& extensions() const { return m_extensions; }

  // The entry point with its one argument (the payload text); fails as the entry point does.
  QCoro::Task<void> run(std::vector<std::string> arguments);
  // None before run() made it.
  PreviewInstanceRuntimeImpl* runtime() const;
  // The preview's view, to be placed in its window; none before run() mounted it.
  QQuickItem* rootItem() const;
  // The window the view is shown in now (none: shown nowhere); the frames follow it.
  void setWindow(QQuickWindow* window);

 private:
  struct Parts;

  Services m_services;
  std::unique_ptr<QQmlEngine> m_engine;
  std::unique_ptr<ChannelHub> m_hub;
  std::shared_ptr<InspectionExtensions> m_extensions;
  std::unique_ptr<Parts> m_parts;
};

}  // namespace trevix
