/*
 * Carries out named inspection commands against the chat that is selected at the time of the call.
 * A command trims and checks its parameters, acts through the chat provider or the gateway, and
 * answers with a Value of named fields, or with nothing after a manager message. The proposal
 * commands share one gate: the Main Chat must be selected and exactly one open proposal must
 * match. A refused command throws an invalid_state error. Commands that suspend first copy the
 * shared pointers they need into their own frame, because the inspection may be destroyed before
 * they resume.
 */
#include "chat/inspection/chat_inspection.h"

#include "base/enum_names.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/proposals/plan_proposal_action_state.h"
#include "gateway/workspace/rivu_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Counted in UTF-16 units, not bytes, and without the ellipsis that lastMessages() appends to a
// shortened body.
constexpr std::size_t kInspectedBodyUnits = 160;

// Every refusal here carries the same code, so the message alone tells one from another.
Error inspectionStateError(std::string message) {
  return Error("invalid_state", std::move(message));
}

// Trimmed; none when absent.
std::optional<std::string> inspectionParameter(const InspectionParameters& parameters,
                                               const char* name) {
  // An absent parameter gives none, a blank one gives an empty string. updateExactProposal()
  // depends on that difference to tell "leave as is" from "set to nothing".
  const auto it = parameters.find(name);
  if (it == parameters.end()) return std::nullopt;
  return text::trim(it->second);
}

// Absent and whitespace-only values both end up as an empty string after trimming, so one check
// refuses both with the caller's message.
std::string requiredInspectionParameter(const InspectionParameters& parameters, const char* name,
                                        const char* missing) {
  std::string value = inspectionParameter(parameters, name).value_or(std::string());
  if (value.empty()) throw inspectionStateError(missing);
  return value;
}

// None becomes a default Value rather than a dropped key, so the answers keep the same set of
// fields whatever the conversation holds.
Value optionalText(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value();
}

// Tests the optional and not the number, so a stored 0 is still reported as 0.
Value optionalInteger(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value();
}

// The selected project's Main Chat is selected; its ids.
std::pair<std::string, std::string> requireInspectedMainChat(const ChatProviderImpl& chat,
                                                             const char* refusal) {
  // The conversation id is compared with the one derived from the project id, so any other
  // selected conversation is refused, and so is an empty project selection.
  const std::string projectId = text::trim(chat.selectedProjectId());
  const std::string conversationId = text::trim(chat.selectedConversationId());
  if (projectId.empty() || conversationId != projectConversationIdFor(projectId)) {
    throw inspectionStateError(refusal);
  }
  return {projectId, conversationId};
}

// Returns a copy that the caller may edit without touching the provider's state. A match needs the
// id to be both the proposal's own and its canonical action id, in the selected conversation, with
// the status still proposed.
RivuPlanProposal requireExactProposal(const ChatProviderImpl& chat, const std::string& proposalId) {
  std::vector<RivuPlanProposal> exact;
  const std::string conversationId = chat.selectedConversationId();
  const ChatProviderImpl::StatePtr state = chat.state();
  for (const RivuPlanProposal& proposal : state->planProposals()) {
    if (proposal.id == proposalId && proposal.canonicalActionId() == proposalId &&
        proposal.conversationId == conversationId &&
        proposal.status == RivuPlanProposalStatus::proposed) {
      exact.push_back(proposal);
    }
  }
  // No match and several matches are refused alike: with two equal candidates there is no rule for
  // choosing which one to act on.
  if (exact.size() != 1) {
    throw inspectionStateError(
        "The exact proposed ticket is unavailable in the selected project conversation.");
  }
  return exact.front();
}

// The Main Chat's one exact open proposal of that id, and the ids its answers carry.
struct InspectedProposal {
  std::string projectId;
  std::string conversationId;
  std::string proposalId;
  // A private copy. updateExactProposal() edits it in place before saving it.
  RivuPlanProposal proposal;

  // Builds the fields common to the proposal commands. Callers add their own keys to the result,
  // as startExactProposal() does with the ticket's id, label and state.
  Value answer(const char* status) const {
    return Value{{"status", status},
                 {"projectId", projectId},
                 {"conversationId", conversationId},
                 {"proposalId", proposalId}};
  }
};

// The selection is checked before the proposal is looked up, so with the wrong chat selected the
// caller gets its own refusal text and not the one about an unavailable proposal.
InspectedProposal requireInspectedProposal(const ChatProviderImpl& chat,
                                           const std::string& proposalId, const char* refusal) {
  auto [projectId, conversationId] = requireInspectedMainChat(chat, refusal);
  return InspectedProposal{std::move(projectId), std::move(conversationId), proposalId,
                           requireExactProposal(chat, proposalId)};
}

}  // namespace

ChatInspection::ChatInspection(std::shared_ptr<ChatProviderImpl> chat,
                               std::shared_ptr<RivuGateway> gateway, TicketLabel ticketLabel)
    : m_chat(std::move(chat)), m_gateway(std::move(gateway)), m_ticketLabel(std::move(ticketLabel)) {}

// Pairs each command name with a coroutine that locks a weak pointer, calls the member and awaits
// its task. Throws from the member reach whoever awaits the command.
std::vector<std::pair<std::string, InspectionCommand>> ChatInspection::handlers() {
  using Member = QCoro::Task<std::optional<Value>> (ChatInspection::*)(InspectionParameters);
  // A vector keeps the order written here in the result; a sorted map would lose it. A new command
  // needs both a member with this signature and an entry in this list.
  const std::vector<std::pair<std::string, Member>> members = {
      {"sendManagerMessage", &ChatInspection::sendManagerMessage},
      {"updateExactProposal", &ChatInspection::updateExactProposal},
      {"dismissExactProposal", &ChatInspection::dismissExactProposal},
      {"startExactProposal", &ChatInspection::startExactProposal},
      {"sendTicketMessage", &ChatInspection::sendTicketMessage},
      {"retryTicketMessage", &ChatInspection::retryTicketMessage},
      {"conversation", &ChatInspection::conversation},
      {"setPerformance", &ChatInspection::setPerformance},
      {"roleContext", &ChatInspection::roleContext},
      {"compressContext", &ChatInspection::compressContext},
      {"lastMessages", &ChatInspection::lastMessages},
  };
  std::vector<std::pair<std::string, InspectionCommand>> commands;
  // The object must already be owned by a shared_ptr here. Otherwise this pointer is empty and
  // each handler built from it would report the inspection as gone.
  const std::weak_ptr<ChatInspection> weak = weak_from_this();
  for (const auto& [name, member] : members) {
    commands.emplace_back(
        name, [weak, member](InspectionParameters parameters) -> QCoro::Task<std::optional<Value>> {
          // The command holds what it needs of the inspection, not the inspection itself.
          const auto start = [&weak, member, &parameters] {
            // The strong reference lasts only for this call. QCoro tasks start at once, so the
            // member runs up to its first suspension while the object is held, and has made its
            // copies by then.
            const auto self = weak.lock();
            if (!self) throw inspectionStateError("The chat inspection is gone.");
            // The map is moved into the member's by-value parameter, so the member's own frame
            // owns it across later suspensions.
            return (self.get()->*member)(std::move(parameters));
          };
          // The captures live in the lambda object, not in the coroutine frame. They are last used
          // here, before the wrapper can suspend, so the command object may be destroyed while the
          // task is running.
          QCoro::Task<std::optional<Value>> running = start();
          co_return co_await std::move(running);
        });
  }
  return commands;
}

// The one command with no answer value. The trimmed body goes to the conversation and project
// selected at the time of the call, and a blank body throws before the gateway is reached.
QCoro::Task<std::optional<Value>> ChatInspection::sendManagerMessage(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<RivuGateway> gateway = m_gateway;
  const std::string body =
      requiredInspectionParameter(parameters, "body", "A message body is required.");
  // Straight to the backend: the timeline shows it once the feed delivers it.
  co_await gateway->sendUserMessage(body, chat->selectedConversationId(),
                                      chat->selectedProjectId());
  co_return std::nullopt;
}

// Changes the title, the description or both in the proposal's only create-ticket mutation, then
// saves the edited copy through the provider. A parameter that is not given leaves its field as it
// was.
QCoro::Task<std::optional<Value>> ChatInspection::updateExactProposal(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::string proposalId =
      requiredInspectionParameter(parameters, "proposalId", "An exact proposal id is required.");
  const std::optional<std::string> title = inspectionParameter(parameters, "title");
  const std::optional<std::string> description = inspectionParameter(parameters, "description");
  if (!title && !description) {
    throw inspectionStateError("A proposal title or description is required.");
  }
  // A title of two spaces passes the check above because it is present, and is refused here
  // because trimming leaves it empty.
  if ((title && title->empty()) || (description && description->empty())) {
    throw inspectionStateError("Proposal title and description cannot be empty.");
  }
  InspectedProposal inspected = requireInspectedProposal(
      *chat, proposalId, "Select the project Main Chat before updating its proposal.");
  RivuPlanProposal& proposal = inspected.proposal;
  const auto creates = std::count_if(
      proposal.mutations.begin(), proposal.mutations.end(), [](const RivuPlanMutation& mutation) {
        return mutation.kind == RivuPlanMutationKind::createTicket;
      });
  // Both conditions are needed. Two mutations fail on the size even if just one creates a ticket,
  // and a single mutation of another kind fails on the count.
  if (proposal.mutations.size() != 1 || creates != 1) {
    throw inspectionStateError("The exact proposal must contain one create-ticket mutation.");
  }
  RivuPlanMutation& mutation = proposal.mutations.front();
  // The mutation holds its data as a shared constant, so the edit is made on a copy and a new
  // pointer is stored. Other holders of the old data see no change, and keys not named here are
  // carried over.
  Value data = mutation.data ? *mutation.data : Value::object();
  if (title) data["title"] = *title;
  if (description) data["description"] = *description;
  mutation.data = std::make_shared<const Value>(data);
  co_await chat->saveEditedPlanProposal(proposal);
  // Reads the merged data rather than the parameters, so an update of the title alone still
  // answers with the description already there. A missing or non-text field gives a default Value.
  auto textOf = [&data](const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? Value(it->get<std::string>()) : Value();
  };
  Value answer = inspected.answer("updated");
  answer["title"] = textOf("title");
  answer["description"] = textOf("description");
  co_return answer;
}

// Rejects the proposal, then looks it up again and answers only when the provider's state shows it
// as rejected.
QCoro::Task<std::optional<Value>> ChatInspection::dismissExactProposal(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::string proposalId =
      requiredInspectionParameter(parameters, "proposalId", "An exact proposal id is required.");
  const InspectedProposal inspected = requireInspectedProposal(
      *chat, proposalId, "Select the project Main Chat before dismissing its proposal.");
  co_await chat->rejectPlanProposal(inspected.proposal);
  // Read after the await, so that it reflects the rejection. Taking the list by value also makes
  // begin and end below belong to one list.
  const auto proposals = chat->state()->planProposals();
  const auto rejected =
      std::count_if(proposals.begin(), proposals.end(), [&](const RivuPlanProposal& held) {
        // The status is taken from the provider's effective view of the proposal, not from the
        // held record itself.
        const RivuPlanProposal shown = chat->planProposals().effectivePlanProposal(held);
        return shown.id == proposalId && shown.canonicalActionId() == proposalId &&
               shown.conversationId == inspected.conversationId &&
               shown.status == RivuPlanProposalStatus::rejected;
      });
  if (rejected != 1) throw inspectionStateError("The exact proposal could not be dismissed.");
  co_return inspected.answer("dismissed");
}

// Approves the proposal in start mode, then confirms the outcome by finding the ticket it became,
// and answers with that ticket's label and state.
QCoro::Task<std::optional<Value>> ChatInspection::startExactProposal(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const TicketLabel ticketLabel = m_ticketLabel;
  const std::string proposalId =
      requiredInspectionParameter(parameters, "proposalId", "An exact proposal id is required.");
  const InspectedProposal inspected = requireInspectedProposal(
      *chat, proposalId, "Select the project Main Chat before starting its proposal.");
  co_await chat->applyPlanProposal(inspected.proposal, RivuPlanProposalApprovalMode::start);
  std::vector<RivuTicket> materialized;
  // The ticket is expected under the proposal's own id. The project must match too, so a ticket of
  // that id in another project does not count as success.
  for (const RivuTicket& ticket : chat->state()->tickets()) {
    if (ticket.id == proposalId && ticket.projectId == inspected.projectId) {
      materialized.push_back(ticket);
    }
  }
  if (materialized.size() != 1) {
    throw inspectionStateError("The proposed ticket was not materialized for the selected project.");
  }
  const RivuTicket& ticket = materialized.front();
  Value answer = inspected.answer("started");
  answer["ticketId"] = ticket.id;
  // The label function may be empty; the plain ticket id then stands in for the label.
  answer["rivu"] = ticketLabel ? ticketLabel(ticket) : ticket.id;
  answer["state"] = std::string(enumName(ticket.status));
  co_return answer;
}

// Sends to a ticket only when exactly one ticket of that id belongs to the selected project, then
// reports the delivery state the provider returned.
QCoro::Task<std::optional<Value>> ChatInspection::sendTicketMessage(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::string body =
      requiredInspectionParameter(parameters, "body", "A message body is required.");
  // A missing id is not refused at this point; it becomes an empty string and is caught below with
  // the same message as an unknown ticket.
  const std::string ticketId = inspectionParameter(parameters, "ticketId").value_or(std::string());
  const std::string projectId = chat->selectedProjectId();
  const auto tickets = chat->state()->tickets();
  const auto matching = std::count_if(tickets.begin(), tickets.end(), [&](const RivuTicket& t) {
    return t.id == ticketId && t.projectId == projectId;
  });
  if (ticketId.empty() || matching != 1) {
    throw inspectionStateError("The exact selected-project ticket is unavailable.");
  }
  const RivuMessageDeliveryState delivered =
      co_await chat->sendMessage(body, ChatSendOptions{.ticketId = ticketId});
  // Only the failed state is an error. The status "sent" is fixed text, so a reader who needs the
  // exact outcome must look at deliveryState.
  if (delivered == RivuMessageDeliveryState::failed) {
    throw inspectionStateError("The ticket message could not be delivered.");
  }
  co_return Value{{"status", "sent"},
                  {"deliveryState", std::string(enumName(delivered))},
                  {"ticketId", ticketId}};
}

// Sends an existing message again. It is found by its id together with its target ticket, and
// anything but a single match is refused.
QCoro::Task<std::optional<Value>> ChatInspection::retryTicketMessage(
    InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::string messageId =
      requiredInspectionParameter(parameters, "messageId", "A message id is required.");
  const std::string ticketId = inspectionParameter(parameters, "ticketId").value_or(std::string());
  std::vector<RivuMessage> matching;
  for (const RivuMessage& message : chat->messages()) {
    // An absent ticketId and an absent target both compare as empty strings, so a call without
    // ticketId finds only a message that has no target ticket or an empty one.
    if (message.id == messageId && message.targetTicketId.value_or(std::string()) == ticketId) {
      matching.push_back(message);
    }
  }
  if (matching.size() != 1) throw inspectionStateError("The exact ticket message is unavailable.");
  const RivuMessageDeliveryState delivered = co_await chat->retryMessage(matching.front());
  if (delivered == RivuMessageDeliveryState::failed) {
    throw inspectionStateError("The ticket message could not be delivered.");
  }
  co_return Value{{"status", "retried"},
                  {"deliveryState", std::string(enumName(delivered))},
                  {"ticketId", ticketId},
                  {"messageId", messageId}};
}

// Reads the conversation from the gateway, not from the provider's state. Both answers below list
// the same eight keys, so a field added to one belongs in the other as well.
QCoro::Task<std::optional<Value>> ChatInspection::conversation(InspectionParameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<RivuGateway> gateway = m_gateway;
  const std::optional<RivuConversation> read =
      co_await gateway->readConversation(chat->selectedConversationId());
  if (!read) {
    co_return Value{{"id", nullptr},
                    {"codexThreadId", nullptr},
                    {"agentBackend", nullptr},
                    {"agentBackendPreference", nullptr},
                    {"conversationGeneration", nullptr},
                    {"commandCutoffGeneration", nullptr},
                    {"cancelledCodexThreadId", nullptr},
                    {"codexThreadCommandGeneration", nullptr}};
  }
  co_return Value{{"id", read->id},
                  {"codexThreadId", optionalText(read->codexThreadId)},
                  {"agentBackend", optionalText(read->agentBackend)},
                  {"agentBackendPreference", optionalText(read->agentBackendPreference)},
                  {"conversationGeneration", read->conversationGeneration},
                  {"commandCutoffGeneration", optionalInteger(read->commandCutoffGeneration)},
                  {"cancelledCodexThreadId", optionalText(read->cancelledCodexThreadId)},
                  {"codexThreadCommandGeneration",
                   optionalInteger(read->codexThreadCommandGeneration)}};
}

// Absent parameters are passed on as none, while a blank one is passed as an empty string. The
// third setting is left as none in every call.
QCoro::Task<std::optional<Value>> ChatInspection::setPerformance(InspectionParameters parameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  co_await chat->updateConversationSettings(inspectionParameter(parameters, "model"),
                                              inspectionParameter(parameters, "effort"),
                                              std::nullopt);
  co_return Value{{"status", "ok"}};
}

// Answers with a fixed null context and reads neither the parameters nor the chat.
QCoro::Task<std::optional<Value>> ChatInspection::roleContext(InspectionParameters) {
  co_return Value{{"context", nullptr}};
}

// Reports the summary fields of the selected conversation and changes nothing. When no
// conversation is read, the three keys stay in the answer with default Values.
QCoro::Task<std::optional<Value>> ChatInspection::compressContext(InspectionParameters) {
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<RivuGateway> gateway = m_gateway;
  const std::optional<RivuConversation> read =
      co_await gateway->readConversation(chat->selectedConversationId());
  co_return Value{
      {"contextSummary", read ? optionalText(read->contextSummary) : Value()},
      {"messagesSinceContextSummary", read ? Value(read->messagesSinceContextSummary) : Value()},
      {"contextSummaryUpdatedAtIso8601",
       read ? optionalText(read->contextSummaryUpdatedAtIso8601) : Value()}};
}

// Uses m_chat directly because nothing here suspends. Adding a co_await would call for a local
// copy of the pointer, as in the other commands.
QCoro::Task<std::optional<Value>> ChatInspection::lastMessages(InspectionParameters) {
  const std::vector<RivuMessage> messages = m_chat->messages();
  // Ten messages start at index 6 and give the last four; three messages start at 0. The size is
  // tested first because the unsigned subtraction would wrap around for a shorter list.
  const std::size_t first = messages.size() > 4 ? messages.size() - 4 : 0;
  Value list = Value::array();
  for (std::size_t i = first; i < messages.size(); ++i) {
    const RivuMessage& message = messages[i];
    std::string body = message.body;
    // A body of exactly 160 units stays whole; one of 161 is cut to at most 160 and gains the
    // ellipsis.
    if (text::utf16Length(body) > kInspectedBodyUnits) {
      body = text::utf16Prefix(body, kInspectedBodyUnits) + "\u2026";
    }
    list.push_back(Value{{"author", std::string(enumName(message.author))},
                         {"thread", optionalText(message.codexThreadId)},
                         {"senderId", optionalText(message.senderId)},
                         {"senderDisplayName", optionalText(message.senderDisplayName)},
                         {"agentBackend", optionalText(message.agentBackend)},
                         {"agentModel", optionalText(message.agentModel)},
                         {"agentReasoningEffort", optionalText(message.agentReasoningEffort)},
                         {"body", body}});
  }
  co_return Value{{"conversationId", m_chat->selectedConversationId()}, {"messages", list}};
}

}  // namespace trevix
