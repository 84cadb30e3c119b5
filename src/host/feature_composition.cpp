#include "feature_composition.h"

#include "base/async/launch.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "quilm/image/async_memory_image.h"
#include "quilm/text/string_resolver.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/views/ticket_request_evidence_images.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/actions/workspace_ticket_board_gateway.h"
#include "tickets/presentation/ticket_activity.h"
#include "tickets/presentation/ticket_display_label.h"
#include "tickets/presentation/ticket_selection_provider_impl.h"
#include "tickets/views/ticket_board_view.h"
#include "tickets/views/ticket_iteration_view.h"
#include "tickets/views/tickets_scope.h"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include <utility>

namespace trevix {

void FeatureComposition::composeAccount(const AccountGraphServices& services,
                                        AppFeatureFactories& factories) {
  const std::shared_ptr<RivuGateway> gateway = services.gateway;
  const std::shared_ptr<RivuClientCache> cache = services.clientCache;
  Clock* clock = services.clock;
  DebugLog* log = services.log.get();
  factories.tickets = [gateway, cache, clock, log](std::string accountId, bool cacheEnabled,
                                                   std::shared_ptr<TicketNavigation> navigation) {
    return TicketActionsProviderImpl::create(
        {.accountId = std::move(accountId),
         .cacheEnabled = cacheEnabled,
         .gateway = std::make_shared<WorkspaceTicketBoardGateway>(gateway, cache),
         .navigation = std::move(navigation),
         .clock = clock,
         .log = log});
  };
  factories.ticketSelection = [](std::shared_ptr<TicketConversationAccess> conversations,
                                 std::shared_ptr<TicketActionsProvider> tickets) {
    return TicketSelectionProviderImpl::create(
        std::move(conversations), std::dynamic_pointer_cast<TicketActionsProviderImpl>(tickets));
  };
}

WorkPane FeatureComposition::workPane(ViewServices services) {
  WorkPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketsScopeView.qml"));
  pane.makeScope = [services](const std::shared_ptr<AppAccountBindings>& bindings,
                              QObject* parent) -> QObject* {
    const std::shared_ptr<AppFeatureBindings> features = bindings->features();
    auto tickets = std::dynamic_pointer_cast<TicketActionsProviderImpl>(features->tickets());
    if (!tickets) return nullptr;
    const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
    const std::weak_ptr<TicketSelectionProviderImpl> selection =
        std::dynamic_pointer_cast<TicketSelectionProviderImpl>(features->ticketSelection());
    auto* scope =
        new TicketsScope({.tickets = tickets,
                          .navigation = features->ticketNavigation(),
                          .settings = features->ticketSettings(),
                          .settingsLabel =
                              [projects](const RivuTicket& ticket) {
                                const auto catalog = projects.lock();
                                return TicketDisplayLabel::forTicket(
                                    ticket, catalog ? catalog->currentProject() : std::nullopt);
                              },
                          .ticketOpener =
                              [selection](RivuTicket ticket) {
                                if (const auto opened = selection.lock()) {
                                  launch(opened->select(std::move(ticket)), "open the ticket");
                                }
                              },
                          // The board opens only https pull request addresses.
                          .openUrl = [](std::string address) -> QCoro::Task<void> {
                            QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
                            co_return;
                          },
                          .clock = services.clock,
                          .log = services.log,
                          .resolver = services.resolver},
                         parent);
    if (bindings->imageCaches()) {
      scope->boardView()->setEvidenceImages(new TicketRequestEvidenceImages(
          bindings->imageCaches()->attachments, services.memoryImages, scope));
    }
    return scope;
  };
  pane.activity = [](const std::shared_ptr<AppAccountBindings>& bindings) {
    const std::shared_ptr<AppFeatureBindings> features = bindings->features();
    const std::weak_ptr<TicketActionsProvider> tickets = features->tickets();
    const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
    return [tickets, projects]() -> std::string {
      const auto board = tickets.lock();
      const auto catalog = projects.lock();
      if (!board || !catalog) return {};
      return TicketActivity::signature(board->selectedProjectJobs(), catalog->currentProject(),
                                       board->tickets());
    };
  };
  return pane;
}

TicketHistorySurface FeatureComposition::ticketHistory(const ViewServices& services) {
  return TicketIterationView::historySurface(services.resolver);
}

}  // namespace trevix
