/*
 * Builds one preview's QML engine, channel hub and runtime, and gives out the view that runtime
 * shows. The constructor only wires things up: it installs the design system's services and hands
 * the PreviewEngine a callback that creates the runtime later. run() then drives the entry point
 * with that PreviewEngine, and until the callback has been called runtime() and rootItem() answer
 * null. The callbacks share one Parts object by raw address and read its window and runtime when
 * they are called, not when they are wired.
 */
#include "resident_preview_engine.h"

#include "preview_inspection_composition.h"
#include "program_composition.h"

#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "preview/runtime/preview_instance_runtime_impl.h"
#include "preview/views/preview_instance_quick_view.h"
#include "preview/views/quick_window_frames.h"
#include "quilm/engine/quilm_services.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/preview_entry/preview_entrypoint.h"
#include "shell/preview_entry/preview_feature_workspace.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <utility>

namespace trevix {

// Members are destroyed in reverse order, so preview, whose callbacks hold this struct's address,
// goes first, while runtime and frames still exist. The QPointer turns null by itself when its
// window is deleted, so frames never see a dangling window.
struct ResidentPreviewEngine::Parts {
  QPointer<QQuickWindow> window;
  std::shared_ptr<QuickWindowFrames> frames;
  std::shared_ptr<PreviewInstanceRuntimeImpl> runtime;
  std::unique_ptr<PreviewEngine> preview;
};

ResidentPreviewEngine::ResidentPreviewEngine(Services services)
    : m_services(std::move(services)),
      m_engine(std::make_unique<QQmlEngine>()),
      m_hub(std::make_unique<ChannelHub>()),
      m_extensions(std::make_shared<InspectionExtensions>()),
      m_parts(std::make_unique<Parts>()) {
  // Dereferenced unchecked, so the caller must give a composition.
  const ProgramComposition& composition = *m_services.composition;
  Clock* clock = composition.peers().clock;
  QuilmServices::Options options = QuilmServices::optionsFromEnvironment();
  options.clock = clock;
  options.resolver = std::make_shared<AppStringResolver>();
  // Installed before the factories below are made, because workPane() and chatPane() take this
  // reference.
  QuilmServices& quilm = QuilmServices::install(*m_engine, std::move(options));
  // A raw pointer, since Parts owns the objects that keep these callbacks; a shared pointer to it
  // would form a cycle and nothing would be freed.
  Parts* parts = m_parts.get();
  parts->frames = std::make_shared<QuickWindowFrames>(
      [parts]() -> QQuickWindow* { return parts->window.data(); }, *clock);

  PreviewWorkspaceServices workspace{
      .clock = clock,
      .log = composition.peers().log,
      .preferences = m_services.preferences,
      .desktop = nullptr,
      .features = composition.previewFeatures(),
      .foundation = [parts]() -> std::shared_ptr<RivuFoundationGatewayImpl> {
        // Answers null while there is no runtime, or while the runtime has no gateways.
        GatewayScope* gateways = parts->runtime ? parts->runtime->gateways() : nullptr;
        return gateways ? gateways->get<RivuFoundationGatewayImpl>() : nullptr;
      }};
  const auto inspection = [parts, clock](std::shared_ptr<AppPreviewWorkspace> shown,
                                         Value identity) {
    return previewInspectionHandler(
        shown ? shown->features() : nullptr, std::move(identity),
        {.clock = clock,
         .place = [parts]() -> QQuickItem* {
           // Looked up on each call, so a handler made before the view is mounted still finds it
           // afterwards.
           return parts->runtime ? qobject_cast<QQuickItem*>(parts->runtime->view()) : nullptr;
         },
         .frames = parts->frames});
  };
  AppPreviewFactories factories{.workspace = PreviewFeatureWorkspace::factory(std::move(workspace)),
                                .inspection = inspection,
                                .workPane = composition.workPane(quilm),
                                .chatPane = composition.chatPane(quilm)};
  QQmlEngine* engine = m_engine.get();
  const std::shared_ptr<InspectionExtensions> extensions = m_extensions;
  const Services shared = m_services;
  const std::shared_ptr<DebugLog> log = composition.peers().log;
  parts->preview = std::make_unique<PreviewEngine>(
      *m_hub,
      [parts, engine, extensions, shared, clock, log](PreviewEngine::RuntimeSettings settings) {
        // Stored in parts before it is returned: the foundation and inspection callbacks reach the
        // runtime only through this field.
        parts->runtime = PreviewInstanceRuntimeImpl::create(
            {.settings = std::move(settings),
             .extensions = extensions,
             .clock = clock,
             .log = log,
             .backendApp = shared.backendApp,
             .preferences = shared.preferences,
             .frames = parts->frames,
             .mountView =
                 [engine](PreviewInstanceRuntimeImpl& runtime) {
                   return PreviewInstanceQuickView::mount(*engine, runtime);
                 },
             .isolateId = shared.isolateId});
        return std::static_pointer_cast<PreviewInstanceRuntime>(parts->runtime);
      },
      std::move(factories));
}

// The runtime and its views go before the hub, the extensions and the QML engine.
ResidentPreviewEngine::~ResidentPreviewEngine() {
  // Has to come before the reset, since rootItem() finds the view through m_parts. Taking it out
  // of the window's item tree first means the window no longer shows an item whose runtime is
  // being torn down.
  if (QQuickItem* root = rootItem()) root->setParentItem(nullptr);
  m_parts.reset();
}

QCoro::Task<void> ResidentPreviewEngine::run(std::vector<std::string> arguments) {
  // The coroutine uses a reference into m_parts, so this object must outlive the task.
  co_await trevixRivuPreviewEntrypoint(*m_parts->preview, std::move(arguments));
}

PreviewInstanceRuntimeImpl* ResidentPreviewEngine::runtime() const {
  return m_parts ? m_parts->runtime.get() : nullptr;
}

QQuickItem* ResidentPreviewEngine::rootItem() const {
  PreviewInstanceRuntimeImpl* made = runtime();
  // The cast gives null both for a missing view and for one that is not a QQuickItem.
  return made ? qobject_cast<QQuickItem*>(made->view()) : nullptr;
}

void ResidentPreviewEngine::setWindow(QQuickWindow* window) {
  m_parts->window = window;
}

}  // namespace trevix
