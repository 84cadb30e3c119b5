/*
 * Wires a preview's feature bindings and view into one handler that forwards control parameters to
 * a shared AgentPreviewInspection. The bindings become callbacks that look up their provider on
 * each call, so an answer reflects the state at that moment. The view-related callbacks likewise
 * ask for the current view each time, because the view can come and go while the handler lives.
 */
#include "preview_inspection_composition.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/text.h"
#include "preferences/usage/agent_preview_inspection.h"
#include "preferences/views/usage_modal_view.h"
#include "preview/runtime/preview_engine_frames.h"
#include "shell/adapters/ticket_settings_adapter.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/ticket_actions_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/views/preset_sheet_presenter.h"
#include "tickets/actions/ticket_actions_provider_impl.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtQuick/QQuickItem>

#include <chrono>
#include <utility>

namespace trevix {

namespace {

// A frame that never comes (a hidden window) does not hold an answer longer than this.
constexpr auto kPreviewFrameLimit = std::chrono::seconds(1);

AgentPreviewContext previewContext(const std::shared_ptr<AppFeatureBindings>& features,
                                   Value identity) {
  // Weak pointers keep the context from prolonging the providers' lives. Once a provider is gone,
  // its callback gives null, an empty string or an empty list instead of failing.
  const std::weak_ptr<AgentAvailabilityProvider> agents = features->agents();
  const std::weak_ptr<TicketActionsProvider> tickets = features->tickets();
  const std::weak_ptr<NavigationProviderImpl> navigation = features->navigation();
  const std::weak_ptr<TicketSettingsAccess> settings = features->ticketSettings();
  return {.usage = [agents]() -> std::shared_ptr<UsageProvider> {
            const auto availability = agents.lock();
            return availability ? availability->usageProvider() : nullptr;
          },
          .selectedProjectId = [navigation]() -> std::string {
            const auto shown = navigation.lock();
            return shown ? shown->selectedProjectId() : std::string();
          },
          .jobs = [tickets]() -> std::vector<RivuJob> {
            const auto board = tickets.lock();
            return board ? board->selectedProjectJobs() : std::vector<RivuJob>{};
          },
          .tickets = [tickets]() -> std::vector<RivuTicket> {
            // The ticket list is read from the implementation's state, so any other
            // TicketActionsProvider yields an empty list here.
            const auto board = std::dynamic_pointer_cast<TicketActionsProviderImpl>(tickets.lock());
            return board ? board->state().tickets() : std::vector<RivuTicket>{};
          },
          .ticketLabel = [settings](const RivuTicket& ticket) -> std::string {
            const auto access = settings.lock();
            const std::optional<RivuProject> project =
                access ? access->projectForId(ticket.projectId) : std::nullopt;
            // A missing project and a blank prefix end the same way: ticket 12 is labelled
            // "APP-12" with the prefix " APP " and "RIVU-12" with none.
            const std::string prefix = project ? text::trim(project->ticketPrefix) : std::string();
            return (prefix.empty() ? std::string("RIVU") : prefix) + "-" +
                   std::to_string(ticket.number);
          },
          .identity = std::move(identity)};
}

}  // namespace

PreviewControlHook::Handler previewInspectionHandler(std::shared_ptr<AppFeatureBindings> features,
                                                     Value identity, PreviewInspectionViews views) {
  if (!features) return {};
  const std::function<QQuickItem*()> place = views.place;
  // Held as a plain pointer by the callbacks, so the clock must outlive the returned handler.
  Clock* clock = views.clock;
  const std::shared_ptr<PreviewEngineFrames> frames = views.frames;
  const std::shared_ptr<AgentPreviewInspection> inspection = AgentPreviewInspection::create(
      {.context = previewContext(features, std::move(identity)),
       .clock = clock,
       .openUsageDialog =
           [place, clock](std::shared_ptr<UsageProvider> usage,
                          std::shared_ptr<UsageModalController> controller) {
             return UsageModalView::showSheet(
                 place ? place() : nullptr,
                 {.usage = std::move(usage), .controller = std::move(controller), .clock = clock});
           },
       .navigator = [place]() -> std::shared_ptr<AgentSheetPresenter> {
         QQuickItem* shown = place ? place() : nullptr;
         // An item without a window is not in a scene, so there is nowhere to open a sheet and no
         // presenter is made.
         if (!shown || !shown->window()) return nullptr;
         // The presenter may outlast the item; QPointer turns null when the item is destroyed, so
         // the lookup never returns a dangling pointer.
         const QPointer<QQuickItem> at = shown;
         return std::make_shared<PresetSheetPresenter>(
             nullptr, [at]() -> QQuickItem* { return at.data(); },
             QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/ComposerPresetSettingsSheet.qml")));
       },
       .endOfFrame = [frames]() -> QCoro::Task<void> {
         // Without a frame source there is nothing to wait for, so the task ends at once. The
         // lambda captures nothing, so its coroutine does not depend on the temporary closure.
         if (!frames) return []() -> QCoro::Task<void> { co_return; }();
         return frames->endOfFrame(kPreviewFrameLimit);
       }});
  return [inspection](InspectionParameters parameters) {
    return inspection->handleProjectPreviewControl(std::move(parameters));
  };
}

}  // namespace trevix
