/*
 * Makes each conversation gateway operation throw the same std::logic_error until a derived fake
 * overrides it. The class holds no state, and its methods do not call one another, so overriding
 * one leaves the rest failing. When the failure shows depends on the return type: methods
 * returning a Stream throw at the call itself, while those returning a QCoro::Task are coroutines
 * that store the exception and rethrow it when awaited. A test that never awaits such a task may
 * therefore miss the failure.
 */
#pragma once

// A conversation gateway whose every operation fails as unscripted: a test's fake derives from it
// and overrides only what the code under test calls, so the interface can grow without touching
// every fake.

#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <stdexcept>

namespace trevix::test {

// The noreturn mark lets the Stream methods below end without a return statement, since control
// cannot come back to them. Being inline, it can be defined in a header that several test sources
// include.
[[noreturn]] inline void unscriptedConversationCall() {
  // The text does not name the operation, so finding which one was hit takes a stack trace or a
  // breakpoint here. Code under test that catches std::exception will also catch this.
  throw std::logic_error("this test does not script that conversation gateway operation");
}

// A fake should mark its methods `override`. Without it, a signature that differs slightly, say by
// a missing const, declares a new method, and calls through the interface still land on the
// throwing one here.
class UnscriptedProjectConversationGateway : public RivuProjectConversationGateway {
 public:
  // Not a coroutine, so the exception leaves before any stream exists and cannot arrive as a
  // stream error. An override gets string views and must copy them if its stream uses them after
  // the call returns.
  Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view, std::string_view, std::string_view) const override {
    unscriptedConversationCall();
  }
  QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      RivuConversationMessageAddress, bool) const override {
    unscriptedConversationCall();
    // Never reached, but needed: a co_return in the body is what makes this a coroutine. Without
    // it the method would be an ordinary function and throw at the call instead of through the
    // task.
    co_return std::nullopt;
  }
  Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view, int, std::string_view, std::string_view) const override {
    unscriptedConversationCall();
  }
  QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(std::string,
                                                                    RivuProjectConversationCursor,
                                                                    int, std::string,
                                                                    std::string) const override {
    unscriptedConversationCall();
    // The empty braces only have to compile for the page type; no caller receives this value.
    co_return {};
  }
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t>, RivuProjectConversationTurnLease, int) const override {
    unscriptedConversationCall();
    co_return {};
  }
  // Throws on observing, before any signal could be emitted, so code that merely starts listening
  // already needs an override.
  Stream<std::string> observeConversationWorkSignal() const override {
    unscriptedConversationCall();
  }
  // Fails rather than answering with an empty optional. A fake whose test has no turn to hand out
  // must override this and return that empty optional itself.
  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string>, RivuHostLaunchIdentity, std::optional<std::string>) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnCompletion) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationQueuedTicketCompletion) const override {
    unscriptedConversationCall();
    // A Task<void> has no result to inspect, so the stored exception is the only sign that the
    // call was unscripted, and awaiting the task is what brings it out.
    co_return;
  }
  QCoro::Task<void> completeProposalTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                         RivuConversationProposalCompletion) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                             RivuConversationTurnFailure) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                RivuConversationTurnRelease) const override {
    unscriptedConversationCall();
    co_return;
  }
  // The parameters are taken by value, so an override written as a coroutine can still use them
  // after it suspends.
  QCoro::Task<void> publishAssistantMessages(std::string, RivuHostLaunchIdentity,
                                             std::vector<RivuAssistantMessage>,
                                             std::optional<std::string>,
                                             std::optional<RivuProjectConversationTurnLease>,
                                             std::optional<RivuRunLease>) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnRouteRequest) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<void> steerTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                              RivuConversationSteeringRequest) const override {
    unscriptedConversationCall();
    co_return;
  }
  // An override chooses the Value its test expects; the braces below are no default answer to rely
  // on.
  QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                   RivuConversationTicketControlRequest) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                                        RivuConversationActionOutcome) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      RivuHostLaunchIdentity, RivuAttachmentReceipt) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                               RivuConversationTurnPublication) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<void> streamSourceTurn(std::int64_t, std::int64_t, RivuHostLaunchIdentity,
                                     RivuProjectConversationLiveTurn) const override {
    unscriptedConversationCall();
    co_return;
  }
  // Code that finishes a runtime while cleaning up will meet this exception there too, where it
  // can hide an earlier failure.
  QCoro::Task<void> finishRuntime(RivuRuntimeFinish) const override {
    unscriptedConversationCall();
    co_return;
  }
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease) const override {
    unscriptedConversationCall();
    co_return;
  }
  // Like the other observing methods it throws at once, so a fake for a screen with no lane has to
  // return a stream of its own, even one that emits only nullopt.
  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(std::string_view,
                                                              std::string_view) const override {
    unscriptedConversationCall();
  }
  Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view, std::string_view, std::string_view) const override {
    unscriptedConversationCall();
  }
  // A fake that hands out a lease here usually needs the renew and release methods as well if the
  // code under test goes on to call them, since those still throw.
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity, std::string, std::string, std::optional<std::string>,
      std::optional<std::int64_t>) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(RivuHostLaunchIdentity,
                                                         RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity, RivuMainChatLaneLease,
                                          std::string) const override {
    unscriptedConversationCall();
    co_return;
  }
  // Throws like the rest instead of recording a failed change, so a test of the failure path has
  // to override it and return a generation.
  QCoro::Task<RivuMainChatGeneration> failMainChatChange(std::string, std::string,
                                                         RivuHostLaunchIdentity,
                                                         RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(
      RivuMainChatCheckpoint, RivuHostLaunchIdentity, RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string, RivuHostLaunchIdentity, RivuMainChatLaneLease,
      RivuMainChatPullRequest) const override {
    unscriptedConversationCall();
    co_return {};
  }
  // Integrating and completing a merge are separate operations; scripting this one does not script
  // completeMainChatMerge.
  QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      RivuMainChatMergeIntegrationRequest, RivuHostLaunchIdentity,
      RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest, RivuHostLaunchIdentity,
      RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string, RivuHostLaunchIdentity, RivuMainChatLaneLease, std::string,
      std::string) const override {
    unscriptedConversationCall();
    co_return {};
  }
  // Preparing and completing a discard are also overridden separately, so a test that stops after
  // preparation can leave completion throwing to show it was not awaited.
  QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string, RivuHostLaunchIdentity, RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    co_return {};
  }
  QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest, RivuHostLaunchIdentity,
      RivuMainChatLaneLease) const override {
    unscriptedConversationCall();
    // When the interface gains a Task method, give it the same two statements here, the throwing
    // call and then a co_return, so it too fails on await.
    co_return {};
  }
};

}  // namespace trevix::test
