/*
 * Opens sheets over the chat page and turns their closing into awaitable results. The two public
 * functions return callbacks that reach the page through a shared slot holding a weak pointer, so
 * they can be made before the page exists and do nothing once it is gone. Each callback launches a
 * flow that owns the sheet's logic. That flow calls back into the helpers here, which request the
 * sheet from the page and wait on a future that the page's close callback completes.
 */
#include "chat_page_sheets.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "chat/composer/composer_settings.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/views/chat_page_view.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "preferences/ai_mode/performance_control_style.h"
#include "preferences/views/composer_settings_sheet_view.h"
#include "tickets/views/ticket_settings_sheet_view.h"

#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <utility>

namespace trevix {

namespace {

using ShownPage = std::shared_ptr<QPointer<ChatPageView>>;

// Finishes when the page reports the sheet closed, whatever value it closed with. The page pointer
// is used only before the wait, since the page may be deleted while the sheet is open. Without a
// page the task ends at once.
QCoro::Task<void> showSettingsSheet(ShownPage page, TicketSettingsSheetView* sheet) {
  ChatPageView* shown = page->data();
  if (!shown) co_return;
  Completer<void> closed;
  const Future<void> done = closed.future();
  shown->requestSheet(QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketSettingsSheet.qml")),
                      {{QStringLiteral("sheet"), QVariant::fromValue<QObject*>(sheet)}},
                      {{QStringLiteral("maximumHeightFraction"), 0.7}},
                      [closed](const QVariant&) { closed.tryComplete(); });
  co_await done;
}

// Resolves to true only when the sheet closes with a value that converts to true. An invalid
// QVariant converts to false, so closing without a choice counts as declining, as does having no
// page to ask over.
QCoro::Task<bool> confirmSettingsRetry(ShownPage page,
                                       TicketSettingsOpener::RetryQuestion question) {
  ChatPageView* shown = page->data();
  if (!shown) co_return false;
  Completer<bool> answer;
  const Future<bool> answered = answer.future();
  shown->requestSheet(
      QUrl(QStringLiteral("qrc:/qt/qml/Quilm/ConfirmationSheet.qml")),
      {{QStringLiteral("title"), question.title},
       {QStringLiteral("body"), question.message},
       {QStringLiteral("cancelLabel"), question.closeLabel},
       {QStringLiteral("confirmLabel"), question.retryLabel},
       {QStringLiteral("destructive"), false},
       {QStringLiteral("confirmKey"), QStringLiteral("trevix-code-ticket-settings-retry")},
       {QStringLiteral("cancelKey"), QStringLiteral("trevix-code-ticket-settings-retry-close")}},
      {}, [answer](const QVariant& value) { answer.tryComplete(value.toBool()); });
  co_return co_await answered;
}

// The AI mode sheet over the page; its choices go to the conversation's settings at once.
class PageComposerSurfaces final : public ComposerChatSurfaces {
 public:
  PageComposerSurfaces(ShownPage page, std::weak_ptr<AgentAvailabilityProvider> agents,
                       std::optional<RivuConversation> conversation)
      : m_page(std::move(page)),
        m_agents(std::move(agents)),
        m_conversation(std::move(conversation)) {}

  bool isMounted() const override { return !m_page->isNull(); }

  // A ticket's conversation opens the ticket's own settings before this is reached.
  QCoro::Task<void> showTicketSettings(RivuTicket) override { co_return; }

  QCoro::Task<void> showAgentSettings(ComposerAgentSettingsSheet sheet) override {
    ChatPageView* shown = m_page->data();
    if (!shown) co_return;
    // Taken out as its own shared pointer because the callbacks below outlive this use of `sheet`,
    // whose assignments are moved away further down. Each callback tests it, so without settings
    // the choices are dropped.
    const std::shared_ptr<ChatSettingsProviderImpl> settings = sheet.settings;
    auto provider = std::make_shared<AiModeProviderImpl>(AiModeProviderImpl::Inputs{
        .presetIndex = sheet.performancePresetIndex,
        .fast = sheet.fast,
        .backend = sheet.backend.empty() ? std::nullopt : std::optional(sheet.backend),
        .onModel =
            [settings](std::string model, bool fast, std::string reasoning) {
              if (settings) {
                // Launched rather than awaited: the sheet's callback returns at once and the
                // update runs on its own, so closing the sheet does not cancel it here.
                launch(settings->updateModel(std::move(model), fast, std::move(reasoning)),
                       "apply the AI mode");
              }
            },
        .onFast =
            [settings](bool fast) {
              if (settings) launch(settings->updateFast(fast), "apply fast mode");
            },
        .onBackend =
            [settings](std::string backend) {
              if (settings) launch(settings->updateBackend(std::move(backend)), "choose the backend");
            },
        .savedAssignments = std::move(sheet.assignments)});
    auto* view = new ComposerSettingsSheetView(
        std::move(provider), m_agents,
        {.conversation = m_conversation, .showsBackendChoice = true}, shown);
    // The view is a child of the page and may be destroyed with it before the close callback runs.
    // The guarded pointer turns the later deleteLater into a no-op in that case.
    const QPointer<ComposerSettingsSheetView> held(view);
    Completer<void> closed;
    const Future<void> done = closed.future();
    shown->requestSheet(
        QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/ComposerSettingsSheet.qml")),
        {{QStringLiteral("sheet"), QVariant::fromValue<QObject*>(view)}},
        {{QStringLiteral("maximumHeightFraction"), PerformanceControlStyle::kSheetHeightFraction}},
        [closed, held](const QVariant&) {
          if (held) held->deleteLater();
          closed.tryComplete();
        });
    co_await done;
  }

 private:
  ShownPage m_page;
  std::weak_ptr<AgentAvailabilityProvider> m_agents;
  std::optional<RivuConversation> m_conversation;
};

}  // namespace

std::function<void()> ChatPageSheets::agentSettings(
    std::shared_ptr<ChatProviderImpl> chat, std::shared_ptr<ChatSettingsProviderImpl> settings,
    std::weak_ptr<AgentAvailabilityProvider> agents, ShownPage page) {
  return [chat = std::move(chat), settings = std::move(settings), agents = std::move(agents),
          page = std::move(page)] {
    // Checked on each call, not when the callback is made, because the slot may still be empty
    // then. The selected conversation is likewise read afresh each time the sheet opens.
    if (!page->data() || !chat) return;
    const auto surfaces =
        std::make_shared<PageComposerSurfaces>(page, agents, chat->selectedConversation());
    launch(ComposerSettings::show(chat, std::nullopt, settings, surfaces),
           "open the composer's AI mode sheet");
  };
}

std::function<void(RivuTicket)> ChatPageSheets::ticketSettings(
    TicketSettingsOpener::Services services, ShownPage page) {
  return [services = std::move(services), page](RivuTicket ticket) {
    if (!page->data() || !services.tickets) return;
    // Each presenter callback looks the page up again, since the flow can outlive it between one
    // sheet and the next. `mounted` lets the flow find out before it continues.
    TicketSettingsOpener::Presenter presenter{
        .mounted = [page] { return !page->isNull(); },
        .sheetParent = [page]() -> QObject* { return page->data(); },
        .showSheet =
            [page](TicketSettingsSheetView* sheet) { return showSettingsSheet(page, sheet); },
        .confirmRetry =
            [page](TicketSettingsOpener::RetryQuestion question) {
              return confirmSettingsRetry(page, std::move(question));
            }};
    launch(TicketSettingsOpener::show(services, std::move(presenter), std::move(ticket)),
           "open the ticket's settings");
  };
}

}  // namespace trevix
