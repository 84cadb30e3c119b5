/*
 * Runs a worker turn against an embedded backend and a scripted client, then checks the exact text
 * the worker receives and what the turn leaves behind. The fixture seeds tickets, a message and a
 * run with two instructions; claiming that run yields an executor whose prepared state is filled
 * in by hand. A test hands the executor to the turn runner, or calls a tool through its hooks, and
 * reads the results from the client's recorded turns, from disk or from the backend's records.
 * Seeding has to be finished before the claim, because the executor's context is read from those
 * records then.
 */
#include "agents/runs/foundation_worker_turns.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_run_worker_actions.h"
#include "agents/runs/scripted_worker_client.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/crypto.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace foundation_worker_turn_input_test {

using test::runTask;
using test::ScriptedWorkerClient;

// The attachment's size, checksum and locator are all derived from these bytes, and the file the
// turn stores is compared with them.
constexpr const char* kNotesBytes = "Keep the notes short.\n";

// Every occurrence of `from` in `text` replaced by `to`.
std::string turnInputReplaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty,
  // since an empty string is found at each position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A small ticket on the embedded backend with the texts its worker receives: the project's
// recent tickets, an original request excerpt, two accepted instructions (the first with a file
// attachment, stored on this Mac and acknowledged), a configured delivery action and a retained
// one.
class FoundationWorkerTurnInputTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    // This Mac's code folders are read from the test's own folders.
    test::useHostFolders(environment, temp.path());
    const std::string organization = "ostrel/v2/organizations/" + std::string(kOrganization);
    seedTicket(Value{{"id", kTicket},
                     {"organizationId", kOrganization},
                     {"projectId", kProject},
                     {"rivu", "WEB-7"},
                     {"title", "Add notes"},
                     {"description", "Write a hello note."},
                     {"requestExcerpt", "Could we get a notes page?"},
                     {"state", "queued"},
                     {"currentRunId", "run-1"},
                     {"createdAtIso8601", "2026-03-01T09:00:00.000Z"},
                     {"updatedAtIso8601", "2026-03-02T10:30:00.000Z"}});
    seedTicket(Value{{"id", "ticket-0"},
                     {"organizationId", kOrganization},
                     {"projectId", kProject},
                     {"rivu", "WEB-3"},
                     {"title", "Set up the site"},
                     {"description", "  Scaffold the web app.  "},
                     {"state", "completed"},
                     {"createdAtIso8601", "2026-02-01T09:00:00.000Z"},
                     {"updatedAtIso8601", "2026-02-03T12:00:00.000Z"},
                     {"completedAtIso8601", "2026-02-03T12:00:00.000Z"}});
    const Value attachment = notesAttachment().toMap();
    seed(organization + "/projects/" + kProject + "/conversations/project/messages/msg-1",
         Value{{"id", "msg-1"},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"conversationId", "project"},
               {"author", "user"},
               {"body", "Add a notes page; the attached file has the tone."},
               {"createdByAccountId", kAccount},
               {"attachments", Value::array({attachment})}});
    // The instruction's id and text repeat those of instr-2 below and have to stay in step with
    // it; the scope revision equals its sequence number, 2.
    seedRun("run-1", Value{{"phase", "queued"},
                           {"steeringInstructionId", "instr-2"},
                           {"steeringInstruction", "Use a blue heading."},
                           {"sourceScopeRevision", 2}});
    // sourceMessageId leads back to msg-1, the record in which the stored attachment is later
    // acknowledged.
    seed(runPath("run-1") + "/steeringInstructions/instr-1",
         Value{{"sequence", 1},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"sourceMessageId", "msg-1"},
               {"sourceConversationId", "project"},
               {"instruction", "Add a notes page; the attached file has the tone."},
               {"attachments", Value::array({attachment})}});
    seed(runPath("run-1") + "/steeringInstructions/instr-2",
         Value{{"sequence", 2},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"sourceMessageId", "msg-2"},
               {"sourceConversationId", "project"},
               {"instruction", "Use a blue heading."}});
  }

  // The ticket and its board card, as the backend's projection writes it.
  void seedTicket(const Value& ticket) {
    const std::string project =
        "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject;
    const std::string id = ticket.at("id").get<std::string>();
    seed(project + "/tickets/" + id, ticket);
    Value card = ticket;
    // The card is a copy of the ticket plus a search time taken from its update time. at() throws
    // when a key is missing, so a ticket passed here needs both its id and updatedAtIso8601.
    card["searchUpdatedAtIso8601"] = ticket.at("updatedAtIso8601");
    seed(project + "/boardCards/" + id, card);
  }

  // The bytes travel inside the locator as base64 data, so nothing has to be fetched from
  // elsewhere. Size and checksum come from the same bytes, here 22 with the final newline, and
  // therefore match what is decoded.
  static RivuAttachment notesAttachment() {
    const std::string bytes = kNotesBytes;
    return RivuAttachment{.id = "att-1",
                          .name = "tone.txt",
                          .mimeType = "text/plain",
                          .kind = RivuAttachmentKind::file,
                          .byteCount = static_cast<std::int64_t>(bytes.size()),
                          .checksumSha256 = sha256Hex(bytes),
                          .retention = "ephemeralInput",
                          .transferLocator = "data:;base64," + base64Encode(bytes)};
  }

  // The claimed run's executor, prepared in this test's folders, with the project's catalog.
  std::shared_ptr<FoundationActiveRunExecutor> claimedExecutor() {
    const RivuHostLaunchIdentity launch = registeredLaunch();
    // The claim comes before the ticket and run are read below, so the context holds the records
    // as the claim left them. The idempotency key is built from the same session and run that are
    // claimed.
    const RivuRunLease lease = runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = "run-1",
                             .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                 launch.sessionId(), "run-1"),
                             .agentBackend = "codex"}));
    FoundationRunContext context;
    context.project.id = kProject;
    context.project.organizationId = kOrganization;
    // Set by hand rather than read from the stored project, so the context says apps/web even
    // where a test stores another root.
    context.project.pathInRepository = "apps/web";
    context.repository.id = "repo-1";
    context.ticket =
        RivuFoundationTicket::fromMap(kTicket, stored(ticketPath()), kOrganization, kProject);
    context.run = RivuRun::fromMap(stored(runPath("run-1")));
    auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = gateway,
                                              .foundationGateway = foundation,
                                              .client = client,
                                              .log = log,
                                              .clock = &clock,
                                              .conversationGateway = conversations,
                                              .repositoryAttachments = repositoryAttachments,
                                              .runner = runner,
                                              .attachmentStore = attachmentStore},
        launch, std::move(context), lease);
    FoundationActiveRunState& state = executor->state();
    state.claim.phase = RivuRunPhase::working;
    const RivuRepositoryMaterializationDescriptor descriptor =
        test::workerTestDescriptor(temp.path());
    const RivuRepositoryLaneDescriptor lane = descriptor.ticketLane("abc", kTicket, "run-1");
    // The prepared run is assembled here instead of being produced by preparation. Its context is
    // copied from the state because the local one was moved into the executor above. The project
    // directory adds apps/web to the lane's source folder, in step with pathInRepository.
    state.lane.preparedRun = FoundationPreparedRun{
        .context = state.context,
        .descriptor = descriptor,
        .ticketLane = lane,
        .projectDirectory = (std::filesystem::path(lane.sourceDirectory()) / "apps/web").string(),
        .client = client};
    state.delivery.deliveryActions =
        Value::array({Value{{"id", "deploy-web"},
                            {"command", Value::array({"/usr/bin/true"})},
                            {"description", "Publish the site."},
                            {"pathPrefixes", Value::array({"apps/web/"})}}});
    // Names the action configured just above, so the retained action is one the catalog knows.
    state.delivery.requiredDeliveryActionIds = {"deploy-web"};
    return executor;
  }

  // The text with this test's folders written as "{temp}", as the golden files hold it.
  std::string portable(const std::string& text) const {
    // The temporary folder's path can differ from run to run, so it is made constant before the
    // comparison.
    return turnInputReplaced(text, temp.path().string(), "{temp}");
  }

  // Compares with the golden file; a mismatch leaves the actual text beside the test's output.
  void expectGolden(const std::string& actual, const char* name) {
    const std::filesystem::path golden = std::filesystem::path(TREVIX_RUNS_WORKER_GOLDEN) / name;
    const std::string expected = test::readFile(golden);
    if (actual == expected) return;
    const std::filesystem::path written = std::filesystem::path(::testing::TempDir()) / name;
    test::writeFile(written, actual);
    // The failure is not fatal, so a test that compares several files reports each of them in one
    // run. The golden file itself is left as it is; accepting a new text means copying it over by
    // hand.
    ADD_FAILURE() << name << " differs from its golden file; the actual text is in " << written;
  }

  // Declared first because a later member takes its path while it is built. Members are destroyed
  // in reverse order, so the folder outlives the members that use it.
  test::TempDir temp;
  test::ScopedEnvironment environment;
  PsProcessTable processTable{clock};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<ScriptedWorkerClient> client = std::make_shared<ScriptedWorkerClient>();
  // The sink drops its text, since no test here reads telemetry. Both gateways below are built
  // from it and so have to come later.
  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      std::make_shared<RivuProjectConversationGatewayImpl>(
          backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry));
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  // The cache lies in the temporary folder. No download origin is given, and the seeded attachment
  // needs none because its locator carries the bytes.
  std::shared_ptr<FoundationConversationAttachmentStoreImpl> attachmentStore =
      std::make_shared<FoundationConversationAttachmentStoreImpl>(
          clock, FoundationConversationAttachmentStoreImpl::Options{
                     .cacheRoot = temp.path() / "cache", .downloadOrigin = std::nullopt});
  std::shared_ptr<FoundationWorkerTurns> turns =
      std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{});
};

TEST_F(FoundationWorkerTurnInputTest, TheWholeTurnInputMatchesItsGoldenFilesToTheByte) {
  const auto executor = claimedExecutor();
  const std::optional<FoundationWorkerTurns::SteeringInstruction> pending =
      FoundationWorkerTurns::pendingSteeringInstruction(executor->state());
  ASSERT_TRUE(pending);
  const FoundationRunContext context = executor->state().context;
  runTask(turns->runWorkerTurnOnce(
      executor, *executor->state().lane.preparedRun,
      FoundationRunText::steeringPrompt(context, pending->instruction, pending->mergeWhenReady),
      false, true));
  // Checked fatally because the next line indexes into the list.
  ASSERT_EQ(client->turns.size(), 1u);
  const AgentTurnStart& turn = client->turns[0];
  expectGolden(portable(turn.prompt), "turn_input_steering.txt");
  expectGolden(portable(turn.developerInstructions.value_or("")),
               "turn_developer_instructions.txt");
  // The thread was started with the same instructions, before the validation context.
  ASSERT_EQ(client->threads.size(), 1u);
  // The turn's text has to be the thread's text, a blank line and then further context, so the two
  // share an unbroken prefix.
  EXPECT_TRUE(turn.developerInstructions->starts_with(client->threads[0].developerInstructions +
                                                      "\n\nCurrent project working "));
  // The attachment is the worker's input only: no image goes with the turn.
  EXPECT_TRUE(turn.images.empty());
}

TEST_F(FoundationWorkerTurnInputTest, AnInstructionsAttachmentsAreStoredOnTheMacAndAcknowledged) {
  const auto executor = claimedExecutor();
  // The prompt says nothing of a file, so the attachment found in the input below comes from the
  // accepted instructions and not from the caller's text.
  runTask(turns->runWorkerTurnOnce(executor, *executor->state().lane.preparedRun, "Do the ticket.",
                                   false, true));
  ASSERT_EQ(client->turns.size(), 1u);
  const std::string& input = client->turns[0].prompt;
  const std::string marker = "Attachment att-1: tone.txt (host-private input: ";
  const std::size_t at = input.find(marker);
  ASSERT_NE(at, std::string::npos) << input;
  // Cuts out the path between the marker and the next closing bracket. The marker has 48
  // characters, so with `at` 100 and the bracket at 178 the path starts at 148 and is 178 - 100 -
  // 48 = 30 long. A path containing a closing bracket would be cut short.
  const std::string path =
      input.substr(at + marker.size(), input.find(')', at) - at - marker.size());
  EXPECT_EQ(test::readFile(path), kNotesBytes);
  // The sender's message now says the attachment is ready on this Mac's session.
  const Value message = stored("ostrel/v2/organizations/" + std::string(kOrganization) +
                               "/projects/" + kProject + "/conversations/project/messages/msg-1");
  // Still one entry: the acknowledgement changes the attachment in place and does not add a
  // second.
  ASSERT_EQ(message["attachments"].size(), 1u) << message.dump();
  const Value& acknowledged = message["attachments"][0];
  EXPECT_EQ(acknowledged.value("availability", ""), "readyOnHost");
  // The owner is the session and host the run was claimed with, which ties the stored file to this
  // launch.
  EXPECT_EQ(acknowledged.value("ownerHostSessionId", ""), executor->identity().sessionId());
  EXPECT_EQ(acknowledged.value("ownerHostId", ""), executor->identity().hostId());
}

TEST_F(FoundationWorkerTurnInputTest, AnAppliedConfigurationIsAnnouncedAndEndsTheObligation) {
  const std::string project =
      "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject;
  // The stored root starts as ".", unlike the root applied below; the "was ." in the announcement
  // comes from here.
  seed(project, Value{{"id", kProject},
                      {"organizationId", kOrganization},
                      {"name", "Project"},
                      {"ticketPrefix", "WEB"},
                      {"createdAtIso8601", clock.now().toIso8601()},
                      {"updatedAtIso8601", clock.now().toIso8601()},
                      {"repositoryId", "repo-1"},
                      {"pathInRepository", "."}});
  seed(project + "/members/" + kAccount, Value{{"accountId", kAccount}, {"status", "active"}});
  // The run is read, extended and written back whole so that its other fields survive. This has to
  // precede claimedExecutor, whose context is read from the stored run; a grant added afterwards
  // would be missing from it.
  Value granted = stored(runPath("run-1"));
  granted["requiredHostCapabilities"] = Value::array({FoundationRunText::kConfigurationGrant});
  seed(runPath("run-1"), granted);
  const auto executor = claimedExecutor();
  // Before preparation the root is checked against this Mac's code folder, of which it has none.
  executor->state().lane.preparedRun.reset();
  // A value means a change is still owed. It has to be there before the tool call, or its absence
  // afterwards would prove nothing.
  ASSERT_TRUE(executor->workerActions().projectConfigurationBlocker());

  // The executor's own hooks are used here, so the call reaches the backend and does not stop at a
  // test's lambda.
  FoundationWorkerTools tools(executor->workerActions().workerToolHooks());
  const AgentDynamicToolResult applied =
      runTask(tools.call(FoundationWorkerTools::kProjectConfigure,
                         Value{{"operation", "sourceRoot"}, {"source_root", "apps/web"}}));
  ASSERT_TRUE(applied.success) << applied.text;
  EXPECT_EQ(stored(project).value("pathInRepository", ""), "apps/web");
  // Nothing in the test clears the obligation between the two checks; the applied change itself
  // ends it.
  EXPECT_FALSE(executor->workerActions().projectConfigurationBlocker());
  // The change is announced in the ticket's thread as the run's "working" milestone.
  const std::string milestone = "ticket-progress-run-1-working";
  // The message id can be computed in advance: "assistant-" and the first 40 of the 64 hex digits
  // of the SHA-256 of run id, newline and milestone. If either side built it differently, the wait
  // below would find no record.
  const std::string at = project + "/conversations/project/messages/assistant-" +
                         sha256Hex("run-1\n" + milestone).substr(0, 40);
  // The announcement may be stored after the tool has answered, so the test polls for the record
  // before reading its body.
  EXPECT_TRUE(test::spinUntil([&] { return stored(at).is_object(); }));
  EXPECT_EQ(
      stored(at).value("body", ""),
      "Applied project configuration: set project project-1 source root to apps/web (was .).");
}

}  // namespace foundation_worker_turn_input_test
}  // namespace trevix
