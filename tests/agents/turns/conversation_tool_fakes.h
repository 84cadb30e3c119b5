/*
 * Lets a test script what the conversation tools get back and then see what they asked for. A test
 * fills the public members, runs a tool and reads the request lists, which grow in call order and
 * are not cleared here. Hooks run in the middle of a ticket lookup or a sketch write, after the
 * request is recorded and before the answer is made. Paths listed as refused throw a permission
 * error, and operations outside the tools' use throw a logic error, so an unexpected call shows up
 * instead of getting a made-up answer.
 */
#pragma once

// In-memory stand-ins for the two gateways the conversation tools read: tickets, runs, pages and
// documents held in plain members, and each request the tools made, to look at afterwards.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "base/async/stream.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {

// Tool results print as their success and text in failed expectations.
inline void PrintTo(const AgentDynamicToolResult& result, std::ostream* out) {
  *out << (result.success ? "success: " : "failure: ") << result.text;
}

}  // namespace trevix

namespace trevix::test {

// Never returns, which lets the overrides below end without a value whatever their result type.
// Those overrides contain no co_await or co_return, so they are ordinary functions: the exception
// leaves at the call itself and not when a task is awaited.
[[noreturn]] inline void unusedToolFoundationCall() {
  throw std::logic_error("the conversation tools do not use this operation");
}

// The pages and sketches it answers are copies: clang moves a member named by co_return.
class FakeToolFoundation : public RivuFoundationGateway {
 public:
  struct ResolveRequest {
    std::string reference;
    std::string organizationId;
    std::string projectId;
  };
  // Both sketch operations go into one list, which keeps their order relative to each other. A
  // reservation has no canvas to give and stores an empty object there.
  struct SketchWrite {
    std::string operation;  // "reserve" or "update"
    Value canvas;
    std::string expectedRevision;  // or the name, for a reservation
    RivuProjectConversationTurnLease lease;
  };

  std::vector<RivuFoundationTicket> tickets;
  std::map<std::string, RivuRun> runs;
  std::map<std::string, Value> documents;  // by organization-relative path: {"id", "path", "data"}
  // Compared as whole strings: an entry "hostProofs" does not refuse "hostProofs/h1", which needs
  // an entry of its own.
  std::vector<std::string> refusedPaths;   // read as the backend's rules refuse them
  RivuTicketRunPage runPage;
  RivuTicketSearchPage searchPage;
  RivuSketch savedSketch;

  std::vector<ResolveRequest> resolved;
  std::vector<RivuTicketRunHistoryRequest> historyRequests;
  std::vector<RivuTicketSearchRequest> searchRequests;
  // Holds a limit for each list call that was not refused, since the path is checked before the
  // limit is recorded.
  std::vector<int> listLimits;
  std::vector<SketchWrite> sketchWrites;
  // Hooks left empty are skipped, because calling an empty std::function throws
  // std::bad_function_call. A hook can look at state that exists only while the operation is under
  // way and is gone once the call returns.
  std::function<void()> duringSketchWrite;
  std::function<void()> duringResolve;

  // Looks a ticket up in one of three ways, picked from the form of the identifier: digits alone
  // are a ticket number, text with a hyphen that starts with a letter is a code, and the rest is
  // an id. The first match in the project wins, and no match gives nullopt. The form is decided
  // once with no second try, so an id such as "t-1" is taken for a code and is not found by its
  // id.
  QCoro::Task<std::optional<RivuFoundationTicket>> resolveTicket(std::string identifier,
                                                                 std::string organizationId,
                                                                 std::string projectId) override {
    resolved.push_back({identifier, organizationId, projectId});
    if (duringResolve) duringResolve();
    // An empty identifier counts as a number, because all_of is true for an empty range; it then
    // matches no ticket, as to_string never gives an empty string. The unsigned char parameter
    // keeps isdigit defined for bytes above 127.
    const bool number = std::all_of(identifier.begin(), identifier.end(),
                                    [](unsigned char c) { return std::isdigit(c); });
    // The hyphen is looked for first, which for an empty string ends the test before front(), a
    // call that needs at least one character. "ab-12" passes and is compared as "AB-12"; "7-a" has
    // the hyphen but begins with a digit, so it stays an id.
    const bool code = identifier.find('-') != std::string::npos &&
                      std::isalpha(static_cast<unsigned char>(identifier.front()));
    for (const RivuFoundationTicket& ticket : tickets) {
      // Comes before the comparison so that ticket 3 of another project is no answer to "3"; the
      // same holds for codes and ids.
      if (ticket.ticket.projectId != projectId) continue;
      if (number ? std::to_string(ticket.ticket.number) == identifier
          : code ? ticket.code == text::toUpper(identifier)
                 : ticket.ticket.id == identifier) {
        co_return ticket;
      }
    }
    co_return std::nullopt;
  }
  // Finds a run by its id alone and ignores the organization, so a run that should be absent has
  // to be left out of the map.
  QCoro::Task<std::optional<RivuRun>> readRun(std::string /*organizationId*/,
                                              std::string runId) override {
    const auto found = runs.find(runId);
    co_return found == runs.end() ? std::nullopt : std::optional<RivuRun>(found->second);
  }
  // Hands back the same page whatever cursor or size the request carries. A test of paging has to
  // check the recorded request, or change runPage between calls.
  QCoro::Task<RivuTicketRunPage> readTicketRunHistory(
      RivuTicketRunHistoryRequest request) override {
    historyRequests.push_back(request);
    co_return RivuTicketRunPage(runPage);
  }
  QCoro::Task<RivuTicketSearchPage> searchTickets(RivuTicketSearchRequest request) override {
    searchRequests.push_back(request);
    co_return RivuTicketSearchPage(searchPage);
  }
  // The refusal comes before the lookup, so a refused path throws even when no document is stored
  // there, while an allowed but absent path gives nullopt. The throw happens inside a coroutine,
  // so the caller meets it on awaiting the task.
  QCoro::Task<std::optional<Value>> readOrganizationDatabaseDocument(
      std::string /*organizationId*/, std::string relativePath) override {
    refuseSecret(relativePath);
    const auto found = documents.find(relativePath);
    co_return found == documents.end() ? std::nullopt : std::optional<Value>(found->second);
  }
  // Answers with an empty last page for any collection that is not refused; the stored documents
  // are not consulted. The cursor comes back as nextAfterDocumentId, which lets a test see the
  // value that was passed in without a separate record.
  QCoro::Task<Value> listOrganizationDatabaseCollection(std::optional<std::string> cursorDocumentId,
                                                        std::string /*organizationId*/, int limit,
                                                        std::string relativePath) override {
    refuseSecret(relativePath);
    listLimits.push_back(limit);
    co_return Value{{"collectionPath", relativePath},
                    {"documents", Value::array()},
                    {"hasMore", false},
                    {"nextAfterDocumentId", nullableText(cursorDocumentId)}};
  }
  // The request is recorded first, so the hook can already see it, and the answer is savedSketch
  // as the hook leaves it. Nothing is added to documents, so a later read does not find the
  // reserved sketch.
  QCoro::Task<RivuSketch> reserveConversationSketch(RivuProjectConversationTurnLease lease,
                                                    std::string name) override {
    sketchWrites.push_back({"reserve", Value::object(), name, lease});
    if (duringSketchWrite) duringSketchWrite();
    co_return RivuSketch(savedSketch);
  }
  // Compares expectedRevision with nothing, so no update fails here for being out of date; the
  // revision is kept for the test to check.
  QCoro::Task<RivuSketch> updateConversationSketch(
      Value canvas, std::string expectedRevision, RivuProjectConversationTurnLease lease) override {
    sketchWrites.push_back({"update", canvas, expectedRevision, lease});
    if (duringSketchWrite) duringSketchWrite();
    co_return RivuSketch(savedSketch);
  }

  // From here to the private part, each operation throws. One that the tools come to use has to
  // leave this group and get a body and a record of its own.
  Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> updateAccountProfile(std::string /*displayName*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> markProjectOpened(std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() override {
    unusedToolFoundationCall();
  }
  QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> refreshCurrentAccountHosts() override { unusedToolFoundationCall(); }
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override {
    unusedToolFoundationCall();
  }
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override { unusedToolFoundationCall(); }
  Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string /*organizationId*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string /*idempotencyKey*/, std::string /*organizationId*/,
      RivuMergePolicy /*ticketMergePolicy*/,
      std::optional<RivuMergePolicy> /*mainChatQuickFixMergePolicy*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution /*resolution*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuFoundationProject>> observeProjects(
      std::string /*organizationId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuRepository>> observeRepositories(std::string /*organizationId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuFoundationProject> createProject(
      RivuProjectCreationRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> updateProjectSettings(std::string /*organizationId*/,
                                          RivuProject /*project*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> updateProjectSourcePath(std::string /*organizationId*/,
                                            std::string /*projectId*/,
                                            std::string /*projectRootPath*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> reconcileSurfaceProjections(std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> archiveProject(std::string /*idempotencyKey*/, std::string /*organizationId*/,
                                   std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuGitHubInstallationToken> mintGitHubInstallationToken(
      RivuGitHubInstallationTokenRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft /*draft*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance /*acceptance*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string /*draftId*/,
                                                         std::string /*organizationId*/,
                                                         std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketRunTransition> queueTicket(RivuTicketQueueRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> reorderTicket(RivuTicketReorder /*reorder*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> archiveTicket(RivuTicketArchiveRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicket> updateTicketDetails(std::string /*idempotencyKey*/,
                                              std::string /*organizationId*/,
                                              RivuTicket /*ticket*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketRunControlTransition> controlTicketRun(
      RivuTicketRunControl /*control*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketMergeAuthorization> authorizeTicketMerge(
      RivuTicketMergeRequest /*request*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<bool> reconcileExternallyMergedTicketReview(
      RivuExternalMergeReconciliation /*reconciliation*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<void> reconcileStaleHostRuns(std::string /*hostId*/, std::string /*sessionId*/,
                                           std::string /*observedLastSeenAtIso8601*/) override {
    unusedToolFoundationCall();
  }
  // The tools look tickets up through resolveTicket, which takes a number, a code or an id, so
  // this read by id stays outside their path.
  QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string /*organizationId*/,
                                                              std::string /*projectId*/,
                                                              std::string /*ticketId*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string /*organizationId*/, std::string /*projectId*/,
      std::vector<std::string> /*ticketIds*/) override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardPage(
      std::optional<std::string> /*afterBoardOrder*/, std::string /*organizationId*/,
      std::string /*projectId*/, RivuTicketBoardSection /*section*/) override {
    unusedToolFoundationCall();
  }
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string /*organizationId*/,
                                                         std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuFoundationHostWork>> observeHostWork(std::string /*organizationId*/,
                                                              std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::vector<RivuFoundationTicket>> observeRecentTickets(
      std::string /*organizationId*/, std::string /*projectId*/) override {
    unusedToolFoundationCall();
  }
  Stream<std::optional<RivuRun>> observeRun(std::string /*organizationId*/,
                                            std::string /*runId*/) override {
    unusedToolFoundationCall();
  }
  Stream<RivuWorkspaceSettings> observeAccountWorkspaceSettings() override {
    unusedToolFoundationCall();
  }
  QCoro::Task<RivuWorkspaceSettings> setAccountWorkspaceSettings(
      RivuAccountWorkspaceSettingsUpdate /*update*/) override {
    unusedToolFoundationCall();
  }

 private:
  // Returns quietly for a path that is not listed. Duplicate entries do no harm, and an empty list
  // refuses nothing.
  void refuseSecret(const std::string& path) const {
    if (std::find(refusedPaths.begin(), refusedPaths.end(), path) != refusedPaths.end()) {
      throw RivuFoundationException("permission-denied", "read-organization-database",
                                    "Missing or insufficient permissions.");
    }
  }
};

// Overrides the two reads of messages and leaves the rest to the base class. The recording members
// are mutable because the overridden methods are const.
class FakeToolConversations : public UnscriptedProjectConversationGateway {
 public:
  struct OlderRequest {
    std::string conversationId;
    RivuProjectConversationCursor cursor;
    int limit = 0;
  };

  std::vector<RivuProjectConversationMessage> latest;
  RivuProjectConversationMessagePage older;
  mutable std::vector<int> latestLimits;
  mutable std::vector<std::string> latestConversationIds;
  mutable std::vector<OlderRequest> olderRequests;

  // The views are sure to be valid only during the call, so the conversation id is copied into a
  // string before it is kept.
  Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view /*organizationId*/,
      std::string_view /*projectId*/) const override {
    latestLimits.push_back(limit);
    latestConversationIds.emplace_back(conversationId);
    // A single-listener stream keeps the page for its listener after the controller closes it.
    StreamController<std::vector<RivuProjectConversationMessage>> controller;
    // Sent even when latest is empty: the listener then gets one event with no messages, instead
    // of no event at all.
    controller.add(latest);
    return controller.stream();
  }
  QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string /*organizationId*/, std::string /*projectId*/) const override {
    olderRequests.push_back({conversationId, cursor, limit});
    co_return RivuProjectConversationMessagePage(older);
  }
};

}  // namespace trevix::test
