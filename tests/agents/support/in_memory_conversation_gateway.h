/*
 * Plays the backend for the scheduler: the test fills the script and the tables, and the gateway's
 * methods answer from them and record their calls. Conversation documents travel by push, from
 * putConversation through deliver to the open streams, while messages are looked up on request. A
 * claim on hold or a read waiting for persistence stays suspended until the test completes it, so
 * a test must release its holds and call abandonWaits before it ends. The gateway's methods are
 * const, which is why the state they change is mutable.
 */
#pragma once

// A conversation gateway held in memory for tests of the conversation scheduler: claims answer
// from a script (a lease, none, or a backend failure code, optionally held open until the test
// lets them go), conversation documents are pushed by the test to every watcher, messages are
// read from a table (a read that waits for persistence waits until the test puts the message),
// and every turn call is kept.

#include "agents/support/unscripted_conversation_gateway.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "gateway/core/rivu_foundation_exception.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class InMemoryConversationGateway : public UnscriptedProjectConversationGateway {
 public:
  // The hold is awaited first, then a failure code wins over a lease. A held claim can thus end in
  // either, and an answer with nothing set gives no lease.
  struct ClaimAnswer {
    std::optional<RivuProjectConversationTurnLease> lease{};
    std::optional<std::string> failureCode{};  // a RivuFoundationException with this code
    std::optional<Completer<void>> hold{};     // the claim answers once this completes
  };
  struct ClaimCall {
    std::vector<std::string> excludedScopes;
    std::optional<std::string> workSignal;
  };
  struct Release {
    RivuProjectConversationTurnLease lease;
    RivuConversationTurnRelease release;
  };
  struct Steer {
    RivuProjectConversationTurnLease lease;
    RivuConversationSteeringRequest request;
  };

  // ---- the script ----
  mutable std::deque<ClaimAnswer> claimAnswers;  // none left: no lease
  std::optional<std::string> steerFailureCode;   // every steer record fails with this code

  // ---- what happened ----
  mutable std::vector<ClaimCall> claims;
  mutable std::vector<Release> releases;
  mutable std::vector<RivuConversationTurnCompletion> completions;
  mutable std::vector<RivuConversationTurnFailure> failures;
  mutable std::vector<Steer> steers;
  mutable std::vector<RivuAttachmentReceipt> acknowledgements;
  mutable std::vector<std::string> messageReads;  // message ids, in order
  // Counts every subscription ever made, whereas conversationListeners() counts those still open.
  mutable int conversationObservations = 0;

  // Builds "org/project/conversation", the key of documents and watchers and the prefix of message
  // keys. The gateway's observe method takes the conversation id first, and the compiler cannot
  // notice swapped arguments, as all three have the same type.
  static std::string key(std::string_view organizationId, std::string_view projectId,
                         std::string_view conversationId) {
    return std::string(organizationId) + "/" + std::string(projectId) + "/" +
           std::string(conversationId);
  }

  // Stores the document and delivers it to every watcher of its conversation.
  void putConversation(const RivuProjectConversation& conversation) {
    const std::string at =
        key(conversation.organizationId, conversation.projectId, conversation.id);
    // Conversations are copied, never assigned: their keyed maps cannot be assigned.
    m_conversations.erase(at);
    // Stored before delivery, so a watcher that subscribes from here on starts with this document.
    m_conversations.emplace(at, conversation);
    deliver(at, conversation);
  }
  void deleteConversation(std::string_view organizationId, std::string_view projectId,
                          std::string_view conversationId) {
    const std::string at = key(organizationId, projectId, conversationId);
    m_conversations.erase(at);
    // An explicit empty entry, not a missing one: later watchers are told at once that the
    // conversation is gone, while for one never put they hear nothing yet.
    m_conversations.emplace(at, std::nullopt);
    deliver(at, std::nullopt);
  }
  void failConversation(std::string_view organizationId, std::string_view projectId,
                        std::string_view conversationId, std::exception_ptr error) {
    // The error goes to current listeners only. It is not stored, so a later watcher still starts
    // with the last document.
    for (auto& controller : m_watchers[key(organizationId, projectId, conversationId)]) {
      if (controller.hasListener()) controller.addError(error);
    }
  }
  // Listeners of conversation documents right now, over every conversation.
  int conversationListeners() const {
    int count = 0;
    for (const auto& [at, controllers] : m_watchers) {
      // Controllers whose listener has left stay in the list until the next observe call for that
      // conversation, so they must be skipped here.
      for (const auto& controller : controllers) count += controller.hasListener() ? 1 : 0;
    }
    return count;
  }

  void putMessage(const RivuProjectConversationMessage& message) {
    const std::string at =
        key(message.organizationId, message.projectId, message.conversationId) + "/" + message.id;
    // The message must be in the table before the waiting reads are released, because they look it
    // up when they resume.
    m_messages[at] = message;
    if (const auto waiting = m_persisted.find(at); waiting != m_persisted.end()) {
      // The completer is copied out and its entry erased first, since completing it may resume a
      // read that touches this map again.
      const Completer<void> persisted = waiting->second;
      m_persisted.erase(waiting);
      persisted.tryComplete();
    }
  }

  // Ends every read still waiting for persistence (as the backend going away would), so no
  // waiting coroutine outlives the test.
  void abandonWaits() {
    // Emptying the map first keeps the loop safe from resumed code that adds a new wait.
    const auto waiting = std::exchange(m_persisted, {});
    for (const auto& [at, persisted] : waiting) {
      persisted.tryCompleteError(std::make_exception_ptr(
          RivuFoundationException("unavailable", "read-message", "The backend went away.")));
    }
  }

  // ---- the gateway ----
  Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view conversationId, std::string_view organizationId,
      std::string_view projectId) const override {
    ++conversationObservations;
    const std::string at = key(organizationId, projectId, conversationId);
    auto& controllers = m_watchers[at];
    // Prunes before adding: the new controller has no listener yet and would be removed too.
    std::erase_if(controllers, [](const auto& controller) { return !controller.hasListener(); });
    controllers.emplace_back();
    const auto found = m_conversations.find(at);
    if (found != m_conversations.end()) controllers.back().add(found->second);
    return controllers.back().stream();
  }

  QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      RivuConversationMessageAddress address, bool waitForPersistence) const override {
    // Noted before any wait, so a test can see that a read has begun while it is still suspended.
    messageReads.push_back(address.messageId);
    const std::string at = key(address.organizationId, address.projectId, address.conversationId) +
                           "/" + address.messageId;
    if (waitForPersistence && !m_messages.contains(at)) {
      // Reads waiting for the same message share one completer, so a single putMessage releases
      // them all.
      auto waiting = m_persisted.try_emplace(at).first;
      // The future is held in a local because putMessage erases the map entry before this
      // coroutine resumes, leaving the iterator invalid.
      const Future<void> persisted = waiting->second.future();
      co_await persisted;
    }
    const auto found = m_messages.find(at);
    if (found == m_messages.end()) co_return std::nullopt;
    co_return std::optional<RivuProjectConversationMessage>(found->second);
  }

  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity,
      std::optional<std::string> workSignal) const override {
    claims.push_back(ClaimCall{std::move(excludedConversationScopes), std::move(workSignal)});
    if (claimAnswers.empty()) co_return std::nullopt;
    ClaimAnswer answer = std::move(claimAnswers.front());
    // Taken off the script before the hold is awaited: with two answers scripted and the first
    // held, a second claim gets the second answer meanwhile.
    claimAnswers.pop_front();
    if (answer.hold) {
      const Future<void> held = answer.hold->future();
      co_await held;
    }
    if (answer.failureCode) {
      throw RivuFoundationException(*answer.failureCode, "claim-project-conversation-turn",
                                    "The backend refused the claim.");
    }
    co_return answer.lease;
  }

  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease lease,
                                RivuConversationTurnRelease release) const override {
    releases.push_back(Release{std::move(lease), std::move(release)});
    co_return;
  }
  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnCompletion completion) const override {
    completions.push_back(std::move(completion));
    // A default message, not one built from the completion. Tests should check completions
    // instead.
    co_return RivuProjectConversationMessage{};
  }
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                             RivuConversationTurnFailure failure) const override {
    failures.push_back(std::move(failure));
    co_return;
  }
  // Succeeds without a record, as do streamTurn and publishAssistantMessages, so a test cannot
  // tell from this gateway that they were called.
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease) const override { co_return; }
  QCoro::Task<void> steerTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease lease,
                              RivuConversationSteeringRequest request) const override {
    // A refused steer is not recorded: steers holds accepted ones only.
    if (steerFailureCode) {
      throw RivuFoundationException(*steerFailureCode, "steer-project-conversation-turn",
                                    "The backend refused the steer.");
    }
    steers.push_back(Steer{std::move(lease), std::move(request)});
    co_return;
  }
  QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      RivuHostLaunchIdentity, RivuAttachmentReceipt receipt) const override {
    acknowledgements.push_back(receipt);
    // Echoes the receipt's attachments back unchanged, as a copy.
    co_return std::vector<RivuAttachment>(receipt.attachments);
  }
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                               RivuConversationTurnPublication) const override {
    co_return;
  }
  QCoro::Task<void> publishAssistantMessages(std::string, RivuHostLaunchIdentity,
                                             std::vector<RivuAssistantMessage>,
                                             std::optional<std::string>,
                                             std::optional<RivuProjectConversationTurnLease>,
                                             std::optional<RivuRunLease>) const override {
    co_return;
  }
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t>, RivuProjectConversationTurnLease, int) const override {
    // No turn has earlier messages here, whatever putMessage has stored.
    co_return std::vector<RivuProjectConversationMessage>{};
  }

 private:
  void deliver(const std::string& at, const std::optional<RivuProjectConversation>& value) {
    for (auto& controller : m_watchers[at]) {
      if (controller.hasListener()) controller.add(value);
    }
  }

  // An entry without a value means deleted; no entry means never put.
  std::map<std::string, std::optional<RivuProjectConversation>> m_conversations;
  mutable std::map<std::string,
                   std::vector<StreamController<std::optional<RivuProjectConversation>>>>
      m_watchers;
  std::map<std::string, RivuProjectConversationMessage> m_messages;
  mutable std::map<std::string, Completer<void>> m_persisted;
};

}  // namespace trevix::test
