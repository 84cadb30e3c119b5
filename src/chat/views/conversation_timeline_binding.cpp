/*
 * Joins a chat provider and a timeline model in both directions. Towards the model, refresh() runs
 * at construction, on each provider notification and after a ticket change, and hands over a full
 * reading of the state; the model works out what differs. Towards the provider, actionsFor() makes
 * callbacks that capture a weak pointer and lock it at each call, so they need no binding object
 * and have no effect once the provider is gone or disposed.
 */
#include "chat/views/conversation_timeline_binding.h"

#include "base/async/launch.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/proposals/plan_proposal_card_model.h"
#include "chat/proposals/proposal_draft_provider_impl.h"
#include "chat/timeline/conversation_provider_impl.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {

ConversationTimelineBinding::ConversationTimelineBinding(std::shared_ptr<ChatProviderImpl> chat,
                                                         ConversationTimelineModel& model,
                                                         std::optional<RivuTicket> ticket,
                                                         QObject* parent)
    : QObject(parent), m_chat(chat), m_model(model), m_ticket(std::move(ticket)) {
  if (chat) {
    // The callback is held by the provider, so it checks that the binding still exists before it
    // uses it.
    const QPointer<ConversationTimelineBinding> self(this);
    m_listener = chat->addListener([self] {
      if (self) self->refresh();
    });
  }
  refresh();
}

ConversationTimelineBinding::~ConversationTimelineBinding() {
  if (const auto chat = m_chat.lock()) chat->removeListener(m_listener);
}

ConversationTimelineModel::Actions ConversationTimelineBinding::actionsFor(
    std::weak_ptr<ChatProviderImpl> chat) {
  return {
      .loadOlder = [chat]() -> QCoro::Task<void> {
        // Started while the provider is held, awaited without it: the load guards itself.
        std::optional<QCoro::Task<void>> loading;
        if (const auto provider = chat.lock(); provider && !provider->isDisposed()) {
          loading.emplace(provider->loadOlderMessages());
        }
        if (loading) co_await std::move(*loading);
      },
      .releaseOlder =
          [chat] {
            const auto provider = chat.lock();
            if (provider && !provider->isDisposed()) provider->releaseOlderMessages();
          },
      .ticketProviderChange =
          [chat](const std::string& ticketId) {
            ConversationTimelineModel::TicketProviderChange change;
            const auto provider = chat.lock();
            if (!provider || provider->isDisposed()) return change;
            change.changing = provider->isChangingTicketProvider(ticketId);
            change.error = provider->ticketProviderChangeError(ticketId);
            return change;
          },
      .retryTicketProviderChange =
          [chat](std::string ticketId) {
            const auto provider = chat.lock();
            if (!provider || provider->isDisposed()) return;
            launch(provider->retryTicketProviderChange(std::move(ticketId)),
                   "retry a ticket's provider change");
          },
      .proposalCard =
          [chat](const ConversationTimelineEntry& entry) -> std::optional<PlanProposalCardModel> {
        const auto provider = chat.lock();
        if (!provider || provider->isDisposed()) return std::nullopt;
        const auto input = PlanProposalCardModel::inputFor(provider->planProposals(), entry);
        if (!input) return std::nullopt;
        return PlanProposalCardModel::build(*input);
      },
      .proposalAction =
          [chat](const ConversationTimelineEntry& entry, std::string action, std::string value) {
            const auto provider = chat.lock();
            if (!provider || provider->isDisposed()) return;
            runProposalAction(*provider, entry, action, std::move(value));
          },
      .saveProposal = [chat](RivuPlanProposal proposal) -> QCoro::Task<void> {
        // The optional carries the task out of the scope that holds the provider, so the wait does
        // not keep the provider alive. Without a live provider the save simply completes, with no
        // exception for the caller.
        std::optional<QCoro::Task<void>> saving;
        if (const auto provider = chat.lock(); provider && !provider->isDisposed()) {
          saving.emplace(provider->saveEditedPlanProposal(std::move(proposal)));
        }
        if (saving) co_await std::move(*saving);
      }};
}

void ConversationTimelineBinding::runProposalAction(ChatProviderImpl& chat,
                                                    const ConversationTimelineEntry& entry,
                                                    const std::string& action, std::string value) {
  // The input is read anew instead of taken from the shown card, so the action works on the
  // proposal and action state as they are when it is pressed.
  const auto input = PlanProposalCardModel::inputFor(chat.planProposals(), entry);
  if (!input || !input->actionState) return;  // the journal is gone: nothing may act
  const RivuPlanProposal& effective = input->proposal;
  const PlanProposalActionState& state = *input->actionState;
  constexpr std::string_view kWhat = "act on a plan proposal";
  if (action == "plan") {
    launch(chat.applyPlanProposal(effective), std::string(kWhat));
  } else if (action == "queue") {
    launch(chat.applyPlanProposal(effective, std::nullopt, true), std::string(kWhat));
  } else if (action == "start") {
    launch(chat.applyPlanProposal(effective, RivuPlanProposalApprovalMode::start),
           std::string(kWhat));
  } else if (action == "dismiss") {
    launch(chat.rejectPlanProposal(effective), std::string(kWhat));
  } else if (action == "retry") {
    if (!state.canRetry) return;
    // The approval mode tells which step is repeated: without one it is the dismissal, with one
    // the approval in that same mode. Both pass the entry's own proposal, not `effective`, so the
    // entry must have one; the model forwards actions only for rows that do.
    if (!state.approvalMode) {
      launch(chat.rejectPlanProposal(*entry.proposal), std::string(kWhat));
    } else {
      launch(chat.applyPlanProposal(*entry.proposal, state.approvalMode), std::string(kWhat));
    }
  } else if (action == "workerModel") {
    if (state.inProgress) return;
    RivuPlanProposal edited = effective;
    for (RivuPlanMutation& mutation : edited.mutations) {
      if (!ProposalDraftProviderImpl::isTicketMutation(mutation)) continue;
      // The mutation's data is shared and constant, so the new model goes into a copy that
      // replaces the pointer; `effective` and other holders of the old data keep what they had.
      Value data = *mutation.data;
      data["workerModel"] = resolveWorkerModel(value);
      mutation.data = std::make_shared<const Value>(std::move(data));
    }
    // The card shows a failed save through the action state.
    launch(chat.saveEditedPlanProposal(std::move(edited)), [](std::exception_ptr) {});
  }
}

void ConversationTimelineBinding::setTicket(std::optional<RivuTicket> ticket) {
  // The ticket decides which rows are read, so the change shows at once instead of at the next
  // notification.
  m_ticket = std::move(ticket);
  refresh();
}

void ConversationTimelineBinding::refresh() {
  const auto chat = m_chat.lock();
  // With the provider gone or disposed the model keeps the rows it last received.
  if (!chat || chat->isDisposed()) return;
  // Rows and paging flags are read from one state object, so they describe the same moment.
  const ChatProviderImpl::StatePtr state = chat->state();
  m_model.setTimeline(state->selectedConversationId(),
                      ConversationProviderImpl::read(*state, m_ticket),
                      state->isLoadingOlderMessages(), state->hasMoreMessages());
}

}  // namespace trevix
