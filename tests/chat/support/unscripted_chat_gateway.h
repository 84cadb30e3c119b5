/*
 * Implements the workspace gateway so that a call no test has scripted throws an error naming the
 * method, instead of returning an empty result that could pass for real data. One shared helper
 * builds that error, and each throwing override passes its own name. A derived gateway replaces
 * the methods its scenario needs and the rest keep throwing. dispose is the exception and does
 * nothing. The task-returning bodies hold no co_await or co_return, so they are ordinary functions
 * that throw during the call itself, before a task exists.
 */
#pragma once

// A workspace gateway for the chat's tests where every call is a fault until a test scripts it:
// tests derive from it and override only what the code under test should call.

#include "base/error.h"
#include "gateway/workspace/rivu_gateway.h"

#include <string>

namespace trevix::test {

// Left non-final so that tests can derive from it. Overrides must repeat the exact parameter
// types. If the interface gains a pure virtual method, it needs an override here too, or derived
// gateways stay abstract unless each adds its own.
class UnscriptedChatGateway : public RivuGateway {
 public:
  // Builds the error by value and leaves the throw to the caller, so a stub body ends in a throw
  // expression and needs no return value. For signOut the text reads "The chat test did not expect
  // signOut." The name is a hand-written literal, so renaming a method means changing its string
  // as well.
  static Error unscripted(const std::string& call) {
    return Error("unscripted", "The chat test did not expect " + call + ".");
  }

  // A caller that only stores the task and awaits it later still gets the exception here, at the
  // call. An override written as a coroutine differs: its exception surfaces when the task is
  // awaited.
  QCoro::Task<void> upsertUsageRecord(RivuUsageRecord) override {
    throw unscripted("upsertUsageRecord");
  }
  QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot) override {
    throw unscripted("upsertUsageRateLimitSnapshot");
  }
  // Throws before a stream is returned, so the failure lands at the call that asks for the stream
  // and not in a subscriber's error path.
  Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() override {
    throw unscripted("observeUsageRateLimitSnapshots");
  }
  QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(bool) override {
    throw unscripted("registerNotifications");
  }
  QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() override {
    throw unscripted("disableNotifications");
  }
  // An empty optional would be a valid answer here, easily read as no stored preference; throwing
  // keeps an unexpected read apart from that.
  QCoro::Task<std::optional<bool>> readNotificationPreference() override {
    throw unscripted("readNotificationPreference");
  }
  Stream<RivuNotificationRoute> observeNotificationRoutes() override {
    throw unscripted("observeNotificationRoutes");
  }
  Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() override {
    throw unscripted("observeNotificationRegistrationStatus");
  }
  QCoro::Task<void> signOut() override { throw unscripted("signOut"); }
  // Does nothing, so cleanup may call it, even repeatedly, without a scripted override.
  void dispose() override {}
  // Synchronous, so the exception unwinds straight through the caller with no task in between.
  std::string reconcileWorkspaceAccount() override {
    throw unscripted("reconcileWorkspaceAccount");
  }
  void targetProject(RivuFoundationProject) override { throw unscripted("targetProject"); }
  void acceptLinkedProject(RivuFoundationProject) override {
    throw unscripted("acceptLinkedProject");
  }
  QCoro::Task<std::string> organizationIdForProject(std::string) override {
    throw unscripted("organizationIdForProject");
  }
  QCoro::Task<std::string> defaultOrganizationId() override {
    throw unscripted("defaultOrganizationId");
  }
  QCoro::Task<std::string> primaryOrganizationId() override {
    throw unscripted("primaryOrganizationId");
  }
  // A default-constructed string could travel on as an empty id and cause a failure far from its
  // source; the throw stops at the lookup.
  std::string projectIdForConversation(std::string) override {
    throw unscripted("projectIdForConversation");
  }
  std::optional<std::string> ticketIdForConversation(std::string) override {
    throw unscripted("ticketIdForConversation");
  }
  std::optional<std::string> sketchIdForConversation(std::string) override {
    throw unscripted("sketchIdForConversation");
  }
  std::string transportConversationId(std::string) override {
    throw unscripted("transportConversationId");
  }
  std::string feedScopeForConversation(std::string) override {
    throw unscripted("feedScopeForConversation");
  }
  std::map<std::string, std::string> projectIdByTicketId() override {
    throw unscripted("projectIdByTicketId");
  }
  // The hooks arrive by value and are gone once this throws. A test that wants to fire them has to
  // override the method and keep the argument.
  void connectLocalConversationIngress(RivuLocalConversationHooks) override {
    throw unscripted("connectLocalConversationIngress");
  }
  void notifyConversationCleared(std::string) override {
    throw unscripted("notifyConversationCleared");
  }
  void setLocalRepositoryAttachmentChanged(RivuRepositoryAttachmentChanged) override {
    throw unscripted("setLocalRepositoryAttachmentChanged");
  }
  void notifyLocalRepositoryAttachmentChanged(std::string, std::string) override {
    throw unscripted("notifyLocalRepositoryAttachmentChanged");
  }
  Stream<std::vector<RivuProject>> observeProjects() override {
    throw unscripted("observeProjects");
  }
  Stream<RivuProjectList> observeProjectList() override { throw unscripted("observeProjectList"); }
  Stream<std::optional<RivuProject>> observeProject(std::string) override {
    throw unscripted("observeProject");
  }
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override {
    throw unscripted("observeProjectDrawer");
  }
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override {
    throw unscripted("observeSurfacePresence");
  }
  // Arguments come by const reference, so an override that records them for later checks must copy
  // them rather than keep references to possible temporaries.
  RivuProject workspaceProject(const RivuFoundationProject&, const std::optional<RivuRepository>&,
                               const std::optional<std::string>&) override {
    throw unscripted("workspaceProject");
  }
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject&) override {
    throw unscripted("foundationProjectFor");
  }
  QCoro::Task<RivuProject> updateProject(RivuProject) override {
    throw unscripted("updateProject");
  }
  QCoro::Task<void> deleteProject(RivuProject) override { throw unscripted("deleteProject"); }
  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string, std::string) override {
    throw unscripted("readTicket");
  }
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket) override {
    throw unscripted("updateTicketDetails");
  }
  QCoro::Task<void> queueTicket(RivuTicket, std::optional<std::string>, bool) override {
    throw unscripted("queueTicket");
  }
  QCoro::Task<void> deleteTicket(RivuTicket) override { throw unscripted("deleteTicket"); }
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove) override {
    throw unscripted("reorderTicket");
  }
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string) override {
    throw unscripted("observeTicketBoardEvents");
  }
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string, std::vector<std::string>) override {
    throw unscripted("readTicketBoardEntries");
  }
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(std::optional<std::string>, int,
                                                                std::string,
                                                                RivuTicketBoardSection) override {
    throw unscripted("loadTicketBoardSectionPage");
  }
  Stream<std::vector<RivuJob>> observeJobs(std::string) override {
    throw unscripted("observeJobs");
  }
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob) override { throw unscripted("readWorkspaceJob"); }
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction, RivuJob) override {
    throw unscripted("controlWorkspaceRun");
  }
  QCoro::Task<void> cancelJob(RivuJob) override { throw unscripted("cancelJob"); }
  QCoro::Task<void> removeQueuedTicket(RivuJob) override { throw unscripted("removeQueuedTicket"); }
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob, RivuTicket) override {
    throw unscripted("authorizeWorkspaceTicketMerge");
  }
  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override {
    throw unscripted("observeWorkspaceSettings");
  }
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(RivuWorkspaceSettingsUpdate) override {
    throw unscripted("updateWorkspaceSettings");
  }
  // The assignment is optional, so an override must handle std::nullopt as well as a value.
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(std::optional<RivuWorkTierAssignment>,
                                                          std::string, std::string) override {
    throw unscripted("updateTicketWorkTier");
  }
  Stream<std::vector<RivuModelOption>> observeModelCatalog() override {
    throw unscripted("observeModelCatalog");
  }
  Stream<std::optional<RivuHostPresence>> observeHostPresence() override {
    throw unscripted("observeHostPresence");
  }
  Stream<std::optional<RivuConversation>> observeConversation(std::string) override {
    throw unscripted("observeConversation");
  }
  QCoro::Task<std::optional<RivuConversation>> readConversation(std::string) override {
    throw unscripted("readConversation");
  }
  Stream<RivuConversationFeedPage> observeLatestFeedPage(std::string, int) override {
    throw unscripted("observeLatestFeedPage");
  }
  Stream<RivuConversationFeedPage> observeOlderFeedPage(std::string, RivuConversationFeedCursor,
                                                        int) override {
    throw unscripted("observeOlderFeedPage");
  }
  // Three strings in a row precede the options; an override that names them must follow the
  // interface's order, because a mix-up still compiles.
  QCoro::Task<void> sendUserMessage(std::string, std::string, std::string,
                                    RivuSendUserMessageOptions) override {
    throw unscripted("sendUserMessage");
  }
  QCoro::Task<RivuAttachment> uploadAttachment(RivuAttachmentUploadRequest) override {
    throw unscripted("uploadAttachment");
  }
  QCoro::Task<RivuConversationControl> controlConversationExecution(
      RivuWorkspaceConversationControl) override {
    throw unscripted("controlConversationExecution");
  }
  QCoro::Task<void> cancelConversationResponse(std::string, std::string) override {
    throw unscripted("cancelConversationResponse");
  }
  QCoro::Task<void> clearConversation(std::string, std::string) override {
    throw unscripted("clearConversation");
  }
  QCoro::Task<void> updateConversationSettings(RivuWorkspaceConversationSettings) override {
    throw unscripted("updateConversationSettings");
  }
  QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      RivuManagerConversationSettings) override {
    throw unscripted("updateManagerConversationSettingsAcrossProjects");
  }
  // Returning a null pointer instead would move the failure to the first dereference; the throw
  // names the call that asked for the outbox.
  std::shared_ptr<RivuProposalActionOutbox> proposalActions() override {
    throw unscripted("proposalActions");
  }
  std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal) override {
    throw unscripted("proposalActionFor");
  }
  // The approval mode is optional: an override that records submissions should keep the empty case
  // distinct from a chosen mode.
  QCoro::Task<void> submitProposalAction(RivuPlanProposal,
                                         std::optional<RivuPlanProposalApprovalMode>) override {
    throw unscripted("submitProposalAction");
  }
  void acknowledgeProposalAction(RivuPlanProposal) override {
    throw unscripted("acknowledgeProposalAction");
  }
  // Hands back a proposal, so a scripted override must supply one; an override that only records
  // the call can echo its argument.
  QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal) override {
    throw unscripted("updatePlanProposal");
  }
};

}  // namespace trevix::test
