// Members of one organization against each other through `trevix-backend` over loopback: one that
// registers a host under another's launch identifiers, one outside a project, and a host of
// another account get nothing that is not theirs. Each member is a client of its own, its host
// enrolled and registered through the callables; the organization's documents are seeded in the
// data folder before the server starts, as the backend's own writes.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_write.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/conversation_turn_callables.h"
#include "backend/contract/host_callables.h"
#include "backend/contract/main_chat_callables.h"
#include "backend/contract/repository_token_callables.h"
#include "backend/contract/run_lease_callables.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include "backend_program.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {
namespace hostile_peers_test {

using test::FailsWithCode;
using test::runTask;

constexpr const char* kOrganization = "org-1";
constexpr const char* kProject = "project-1";
constexpr const char* kHolder = "alice";    // a member of the project, whose host works on it
constexpr const char* kPeer = "mallory";    // a member of the project as well
constexpr const char* kOutsider = "oscar";  // a member of the organization, not of the project

std::string projectDocument(const std::string& rest = {}) {
  return contract::projectPath(kOrganization, kProject) + rest;
}

// A member's client of the server, with a host of its own enrolled and registered.
struct Member {
  std::shared_ptr<Backend> backend;
  contract::HostLaunch launch;

  template <typename C>
  QCoro::Task<Value> call(typename C::Request request) {
    return backend->functions().call(std::string(C::kName), request.toMap());
  }
};

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer.emplace(test::prepareDataFolder(data));
    seedDataFolder();
    server = std::make_unique<test::Program>(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(data.string()),
                    QStringLiteral("--port"), QStringLiteral("0")});
    const std::optional<std::string> address = test::listeningUrl(*server);
    ASSERT_TRUE(address) << server->errors();
    url = *address;
  }

  // What the backend itself wrote before: the organization and its members, the project with
  // its repository and members, a queued run, the Main Chat lane at a queued change, and a
  // message of the holder waiting for its answer.
  void seedDataFolder() {
    EmbeddedBackendConfiguration configuration;
    configuration.dataFolder = data;
    const std::shared_ptr<EmbeddedBackendServer> backend =
        EmbeddedBackendServer::open(configuration, clock);
    const std::string now = clock.now().toIso8601();
    const Value member{{"status", "active"}};
    std::vector<std::pair<std::string, Value>> documents = {
        {contract::organizationPath(kOrganization), {{"name", "Widgets"}}},
        {projectDocument(), {{"name", "Widgets"}, {"repositoryId", "repo-1"}}},
        {contract::runPath(kOrganization, "run-1"),
         {{"organizationId", kOrganization},
          {"projectId", kProject},
          {"ticketId", "ticket-1"},
          {"phase", "queued"},
          {"createdAtIso8601", now}}},
        {contract::mainChatLanePath(kOrganization, kProject),
         {{"currentGenerationId", "gen-1"}, {"scopeRevision", 1}}},
        {contract::mainChatGenerationPath(kOrganization, kProject, "gen-1"),
         {{"status", "queued"}, {"conversationId", "project"}, {"scopeRevision", 1}}},
        {projectDocument("/conversations/project"), {{"conversationGeneration", 0}}},
        {projectDocument("/conversations/project/messages/m-1"),
         {{"author", "user"},
          {"body", "Rename the widget."},
          {"createdByAccountId", kHolder},
          {"dispatchState", "queued"},
          {"conversationSequence", 1},
          {"conversationGeneration", 0},
          {"createdAtIso8601", now}}},
    };
    for (const char* uid : {kHolder, kPeer, kOutsider}) {
      documents.emplace_back(
          contract::backendPath({"organizations", kOrganization, "members", uid}), member);
    }
    for (const char* uid : {kHolder, kPeer}) {
      documents.emplace_back(projectDocument("/members/" + std::string(uid)), member);
    }
    for (const auto& [path, value] : documents) {
      backend->documents()->commitTrusted(
          {DocumentWrite{DocumentWrite::Kind::Set, DocumentReference(path), SetMode::Overwrite,
                         documentDataFromValue(value), {}}},
          {});
    }
  }

  // `uid` signed in, its host `hostId` enrolled with a proof of its own and registered with
  // `sessionId`.
  Member member(const std::string& uid, const std::string& hostId, const std::string& sessionId) {
    Member signedIn{connectRemoteBackend(url, clock), {}};
    runTask(signedIn.backend->authentication().signInWithCustomToken(
        test::customToken(*signer, uid)));
    signedIn.launch = contract::HostLaunch{
        .hostId = hostId, .sessionId = sessionId, .hostProof = std::string(43, uid[0])};
    runTask(signedIn.call<contract::EnrollHost>({.installation = signedIn.launch.installation()}));
    runTask(signedIn.call<contract::RegisterHost>(
        {.launch = signedIn.launch, .displayName = uid, .platform = "linux"}));
    return signedIn;
  }

  static contract::ClaimMainChatChange::Request mainChatClaim(const Member& host) {
    return {.organizationId = kOrganization,
            .projectId = kProject,
            .launch = host.launch,
            .idempotencyKey = "main-chat:" + host.launch.sessionId + ":" + kProject};
  }
  static contract::ClaimRunLease::Request runClaim(const Member& host) {
    return {.organizationId = kOrganization,
            .runId = "run-1",
            .launch = host.launch,
            .idempotencyKey = "claim:" + host.launch.sessionId + ":run-1"};
  }
  static contract::MintGitHubInstallationToken::Request tokenRequest(const Member& host) {
    return {.organizationId = kOrganization,
            .projectId = kProject,
            .repositoryId = "repo-1",
            .launch = host.launch};
  }

  ManualClock clock;
  test::TempDir folder;
  std::filesystem::path data = folder / "backend";
  std::optional<AuthTokenSigner> signer;
  std::unique_ptr<test::Program> server;
  std::string url;
};

// Any member reads the holder's host and session ids off the change. Registering a host of its
// own under both takes nothing: the lease is the holder's account's, host's and session's.
TEST_F(HostilePeersTest, AMainChatLeaseStaysWithItsHolderAgainstAHostUnderItsSessionId) {
  Member holder = member(kHolder, "host-a", "session-a");
  const Value held = runTask(holder.call<contract::ClaimMainChatChange>(mainChatClaim(holder)));
  ASSERT_EQ(held.value("available", false), true) << held.dump();

  Member peer = member(kPeer, "host-a", "session-a");
  const Value taken = runTask(peer.call<contract::ClaimMainChatChange>(mainChatClaim(peer)));
  EXPECT_EQ(taken.value("available", true), false) << taken.dump();

  // The holder's lease is still its own, and the holder may claim it again.
  const contract::RenewMainChatChange::Request renewal{
      .hold = {.organizationId = kOrganization,
               .projectId = kProject,
               .laneId = "project",
               .generationId = "gen-1",
               .scopeRevision = 1,
               .launch = holder.launch,
               .leaseToken = held.value("leaseToken", ""),
               .fence = held.value("fence", std::int64_t{0})}};
  const Value renewed = runTask(holder.call<contract::RenewMainChatChange>(renewal));
  EXPECT_EQ(renewed.value("status", ""), "active") << renewed.dump();
  const Value again = runTask(holder.call<contract::ClaimMainChatChange>(mainChatClaim(holder)));
  EXPECT_EQ(again.value("available", false), true) << again.dump();
}

// A host acts for its account's projects only: a member of the organization outside the project
// neither mints the project's repository token nor claims its runs; a member of the project goes
// on to what its backend offers (here no code host to mint with) and claims the run.
TEST_F(HostilePeersTest, AMemberOutsideAProjectNeitherMintsItsTokenNorClaimsItsRuns) {
  Member outsider = member(kOutsider, "host-o", "session-o");
  EXPECT_THAT(outsider.call<contract::MintGitHubInstallationToken>(tokenRequest(outsider)),
              FailsWithCode<CallableError>("permission-denied"));
  EXPECT_THAT(outsider.call<contract::ClaimRunLease>(runClaim(outsider)),
              FailsWithCode<CallableError>("permission-denied"));

  Member holder = member(kHolder, "host-a", "session-a");
  EXPECT_THAT(holder.call<contract::MintGitHubInstallationToken>(tokenRequest(holder)),
              FailsWithCode<CallableError>("failed-precondition"));
  const Value lease = runTask(holder.call<contract::ClaimRunLease>(runClaim(holder)));
  EXPECT_EQ(lease.value("fence", std::int64_t{0}), 1) << lease.dump();
}

// A named claim of another account's message is refused outright, even to a member of the
// project; the sender's own host takes the turn.
TEST_F(HostilePeersTest, AHostOfAnotherAccountDoesNotClaimAMessagesTurn) {
  const auto claim = [this](const Member& host) {
    return contract::ClaimProjectConversationTurn::Request{
        .launch = host.launch,
        .idempotencyKey = "turn:" + host.launch.sessionId + ":m-1",
        .signal = contract::ClaimedTurnSignal{
            .address = {.organizationId = kOrganization,
                        .projectId = kProject,
                        .conversationId = "project",
                        .messageId = "m-1"},
            .targetTicketId = nullptr,
            .messageBody = "Rename the widget.",
            .messageCreatedAtIso8601 = clock.now().toIso8601()}};
  };
  Member peer = member(kPeer, "host-m", "session-m");
  EXPECT_THAT(peer.call<contract::ClaimProjectConversationTurn>(claim(peer)),
              FailsWithCode<CallableError>(
                  "permission-denied", "Only a Mac of the message's sender answers this message."));

  Member holder = member(kHolder, "host-a", "session-a");
  const Value turn = runTask(holder.call<contract::ClaimProjectConversationTurn>(claim(holder)));
  EXPECT_EQ(turn.value("available", false), true) << turn.dump();
}

}  // namespace hostile_peers_test
}  // namespace trevix
