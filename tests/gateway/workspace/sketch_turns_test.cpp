// A design agent's sketch turns on the embedded backend: reserving a sketch in the Sketches
// conversation and saving its canvas, each proven by the turn's lease (on the client's check and
// on the server's clock), the revision lock and the deletion marker.

#include "backend/api/backend.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "support/error_matchers.h"
#include "workspace/translated_failure.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

// The stored message and the lease are both built from these values, so the two agree until a test
// changes one side.
constexpr const char* kMessage = "message-7";
constexpr const char* kHost = "host-1";
constexpr const char* kSession = "session-1";
constexpr std::int64_t kFence = 4;
constexpr std::int64_t kGeneration = 2;

class SketchTurnsTest : public WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    seedTurn("sketches");
  }

  std::string projectPath() const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId;
  }
  std::string messagePath(const std::string& conversationId) const {
    return projectPath() + "/conversations/" + conversationId + "/messages/" + kMessage;
  }
  // The id follows from the message alone, so tests know it before any reservation and can look
  // for a sketch that should not exist.
  std::string reservedId() const {
    return RivuSketchConversationIdentity::reservedSketchId(kMessage);
  }
  // Reads the server's document directly instead of asking the gateway, so a refusal can be
  // checked for having left no trace; nullopt means there is no document.
  std::optional<Value> storedSketch(const std::string& id) {
    const StoredDocument document =
        server->documents()->readTrusted(projectPath() + "/sketches/" + id);
    return document.data ? std::optional<Value>(toValue(*document.data)) : std::nullopt;
  }

  // The conversation and the message whose turn this host claimed, live for five minutes.
  void seedTurn(const std::string& conversationId, const std::function<void(Value&)>& change = {}) {
    // Conversation and message start with the same generation; a turn whose message has another
    // one no longer counts as active.
    storeTrusted(projectPath() + "/conversations/" + conversationId,
                 Value{{"id", conversationId}, {"conversationGeneration", kGeneration}});
    Value message{{"dispatchState", "claimed"},
                  {"leaseHostId", kHost},
                  {"leaseSessionId", kSession},
                  {"leaseAccountId", accountId()},
                  {"leaseFence", kFence},
                  {"sessionBoundLease", false},
                  {"conversationGeneration", kGeneration},
                  {"leaseExpiresAtIso8601", (clock.now() + std::chrono::minutes(5)).toIso8601()}};
    // Runs after the defaults are filled in, so a test can replace or add a single field, for
    // example an expiry of now in place of now plus five minutes.
    if (change) change(message);
    storeTrusted(messagePath(conversationId), message);
  }

  // The claim as the client holds it. The session-bound flag and the target sketch stay at their
  // defaults; tests that need them set them on their copy.
  RivuProjectConversationTurnLease lease(const std::string& conversationId = "sketches") const {
    RivuProjectConversationTurnLease held;
    held.organizationId = organizationId;
    held.projectId = projectId;
    held.conversationId = conversationId;
    held.messageId = kMessage;
    held.hostId = kHost;
    held.sessionId = kSession;
    held.fence = kFence;
    return held;
  }

  // For reservations expected to succeed. Expected refusals go through causeOfTranslated() with
  // the operation's name, since the gateway reports failures in translated form and the tests
  // match the error underneath.
  RivuSketch reserve(const std::string& name = "Checkout flow") {
    return runTask(foundation->reserveConversationSketch(lease(), name));
  }
};

TEST_F(SketchTurnsTest, AReservationIsMadeOnceAndItsCanvasSavedAgainstTheRevision) {
  const RivuSketch reserved = reserve();
  EXPECT_EQ(reserved.id, reservedId());
  EXPECT_EQ(reserved.name, "Checkout flow");
  EXPECT_EQ(reserved.creationState, "creating");
  EXPECT_EQ(reserved.creationMessageId, kMessage);
  const std::optional<Value> stored = storedSketch(reservedId());
  ASSERT_TRUE(stored);
  // The fallbacks differ from the expected values, so a field missing from the document fails the
  // comparison.
  EXPECT_EQ(stored->value("creationConversationId", std::string()), "sketches");
  EXPECT_EQ(stored->value("creationGeneration", std::int64_t{0}), kGeneration);
  EXPECT_EQ(stored->value("updatedByAccountId", std::string()), accountId());

  // The same turn reserving again gets the same sketch and writes nothing.
  advance(std::chrono::seconds(3));
  const RivuSketch again = reserve("Another name");
  EXPECT_EQ(again.id, reserved.id);
  EXPECT_EQ(again.name, "Checkout flow");
  // The clock moved three seconds between the calls, so a second write would have left a different
  // stamp here.
  EXPECT_EQ(storedSketch(reservedId())->value("updatedAtIso8601", std::string()),
            reserved.updatedAtIso8601);

  Value canvas = reserved.toMap();
  canvas["name"] = "Checkout, two steps";
  // The stamp passed along is the revision the edit was based on, and the save goes through only
  // while the stored sketch still carries it.
  const RivuSketch saved =
      runTask(foundation->updateConversationSketch(canvas, reserved.updatedAtIso8601, lease()));
  EXPECT_EQ(saved.name, "Checkout, two steps");
  EXPECT_EQ(saved.creationState, "creating");
  // The new stamp is what makes the next attempt, which still quotes the old one, a conflict.
  EXPECT_NE(saved.updatedAtIso8601, reserved.updatedAtIso8601);
  EXPECT_EQ(storedSketch(reservedId())->value("name", std::string()), "Checkout, two steps");

  // The agent quoting the canvas it read before that save is told to read again.
  canvas["name"] = "Stale";
  std::string stale = reserved.updatedAtIso8601;
  EXPECT_THAT(
      causeOfTranslated(foundation->updateConversationSketch(canvas, stale, lease()),
                        RivuFoundationGatewayImpl::kUpdateSketchOperation),
      ThrowsCode("invalid_state", "The canvas changed. Read it again and merge your edit."));
  EXPECT_EQ(storedSketch(reservedId())->value("name", std::string()), "Checkout, two steps");
}

TEST_F(SketchTurnsTest, AReservationRefusesAnotherConversationAndBadNamesBeforeReading) {
  // Gives the project conversation a live turn as well, so its refusal comes from the wrong
  // conversation and not from a missing lease.
  seedTurn("project");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"project", "Checkout"}, {"sketches", "   "}, {"sketches", std::string(121, 'a')}};
  for (const auto& [conversationId, name] : cases) {
    SCOPED_TRACE(conversationId + "/" + name);
    EXPECT_THAT(
        causeOfTranslated(foundation->reserveConversationSketch(lease(conversationId), name),
                          RivuFoundationGatewayImpl::kReserveSketchOperation),
        ThrowsCode("invalid_argument", "Name a sketch in the project Sketches conversation."));
  }
  EXPECT_FALSE(storedSketch(reservedId()));
  // One letter shorter than the refused 121, the name is taken. Success here also shows that the
  // three refusals did not use up the reservation.
  EXPECT_EQ(reserve(std::string(120, 'a')).name, std::string(120, 'a'));
}

TEST_F(SketchTurnsTest, ASketchOfAnotherMessageOrArchivedIsNoLongerAvailableForReservation) {
  const RivuSketch reserved = reserve();
  struct Case {
    std::string what;
    std::function<void(Value&)> change;
  };
  // Each row starts from the sketch this very message reserved and changes one field, so a missing
  // creationMessageId is shown to count as foreign, just like a different one.
  const std::vector<Case> cases = {
      {"reserved by another message", [](Value& m) { m["creationMessageId"] = "message-8"; }},
      {"reserved by nobody", [](Value& m) { m.erase("creationMessageId"); }},
      {"archived", [this](Value& m) { m["archivedAtIso8601"] = clock.now().toIso8601(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value taken = reserved.toMap();
    // Differs from the requested "Checkout", which lets the last check tell an untouched document
    // from an overwritten one.
    taken["name"] = "Taken";
    c.change(taken);
    storeTrusted(projectPath() + "/sketches/" + reserved.id, taken);
    EXPECT_THAT(causeOfTranslated(foundation->reserveConversationSketch(lease(), "Checkout"),
                                  RivuFoundationGatewayImpl::kReserveSketchOperation),
                ThrowsCode("invalid_state", "This reservation is no longer available."));
    EXPECT_EQ(storedSketch(reserved.id)->value("name", std::string()), "Taken");
  }
}

TEST_F(SketchTurnsTest, ATurnThatNoLongerOwnsItsConversationWritesNothing) {
  struct Case {
    std::string what;
    std::function<void(Value&)> change;
  };
  // Each row spoils one field of a live message while lease() stays as it is. The fence row stores
  // 5 against the held 4, the generation row 1 against the conversation's 2, and the expiry row
  // shows that a lease ending exactly now has already ended.
  const std::vector<Case> cases = {
      {"an older fence", [](Value& m) { m["leaseFence"] = kFence + 1; }},
      {"another host", [](Value& m) { m["leaseHostId"] = "host-2"; }},
      {"another session", [](Value& m) { m["leaseSessionId"] = "session-2"; }},
      {"a released turn", [](Value& m) { m["dispatchState"] = "completed"; }},
      {"a stop request", [](Value& m) { m["stopRequested"] = true; }},
      {"a later generation", [](Value& m) { m["conversationGeneration"] = kGeneration - 1; }},
      {"an expired lease",
       [this](Value& m) { m["leaseExpiresAtIso8601"] = clock.now().toIso8601(); }},
      // Bound to a host session that is not the host's registered one.
      {"a session-bound lease", [](Value& m) { m["sessionBoundLease"] = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seedTurn("sketches", c.change);
    EXPECT_THAT(causeOfTranslated(foundation->reserveConversationSketch(lease(), "Checkout"),
                                  RivuFoundationGatewayImpl::kReserveSketchOperation),
                ThrowsCode("invalid_state", "The sketch conversation is no longer active."));
    EXPECT_FALSE(storedSketch(reservedId()));
  }
}

TEST_F(SketchTurnsTest, AReservationWhoseLeaseExpiredCannotBeFilled) {
  const RivuSketch reserved = reserve();
  // The message was seeded with a five-minute lease, so six minutes put the clock past it while
  // the sketch itself remains.
  advance(std::chrono::minutes(6));
  Value canvas = reserved.toMap();
  canvas["name"] = "Late";
  EXPECT_THAT(causeOfTranslated(
                  foundation->updateConversationSketch(canvas, reserved.updatedAtIso8601, lease()),
                  RivuFoundationGatewayImpl::kUpdateSketchOperation),
              ThrowsCode("invalid_state", "The sketch conversation is no longer active."));

  // The server judges the lease on its own clock: a client that skips the check is refused too.
  DocumentData late = documentDataFromValue(canvas);
  late["creationConversationId"] = BackendValue("sketches");
  // Sent straight to the document service, past the gateway's own checks. The merge mode would
  // leave fields absent from `late` as they are.
  EXPECT_THAT(
      backend->services().documents->set(
          DocumentReference(projectPath() + "/sketches/" + reserved.id), late, SetMode::Merge),
      FailsWithCode("permission-denied"));
  EXPECT_EQ(storedSketch(reserved.id)->value("name", std::string()), "Checkout flow");
}

TEST_F(SketchTurnsTest, ADeletedSketchRefusesBothOperationsEvenWhileItsDocumentStays) {
  const RivuSketch reserved = reserve();
  // The marker is a document of its own; the lease is live and the sketch unarchived, so the
  // marker alone explains the refusals.
  storeTrusted(projectPath() + "/sketchDeletions/" + reserved.id, Value{{"sketchId", reserved.id}});
  EXPECT_THAT(causeOfTranslated(foundation->reserveConversationSketch(lease(), "Checkout"),
                                RivuFoundationGatewayImpl::kReserveSketchOperation),
              ThrowsCode("invalid_state", "This sketch was deleted."));
  // Quotes the current revision, so a stale canvas cannot be the reason.
  EXPECT_THAT(causeOfTranslated(foundation->updateConversationSketch(
                                    reserved.toMap(), reserved.updatedAtIso8601, lease()),
                                RivuFoundationGatewayImpl::kUpdateSketchOperation),
              ThrowsCode("invalid_state", "This sketch was deleted."));
}

TEST_F(SketchTurnsTest, AnotherConversationSavesOnlyTheSketchItsMessageTargets) {
  const RivuSketch reserved = reserve();
  // The same message id is used in a second conversation, with the sketch named as its target. The
  // lease below names the same target, so both sides agree.
  seedTurn("project", [&](Value& m) { m["targetSketchId"] = reserved.id; });
  RivuProjectConversationTurnLease targeting = lease("project");
  targeting.targetSketchId = reserved.id;
  // The sketch is still the reserving turn's while it is being created.
  storeTrusted(projectPath() + "/sketches/" + reserved.id, [&] {
    // Only the state changes; the stamp stays, so reserved.updatedAtIso8601 is still the right
    // revision to quote in the save below.
    Value map = reserved.toMap();
    map["creationState"] = "ready";
    return map;
  }());
  Value canvas = reserved.toMap();
  canvas["name"] = "Edited from the project";
  canvas["creationState"] = "ready";
  const RivuSketch saved =
      runTask(foundation->updateConversationSketch(canvas, reserved.updatedAtIso8601, targeting));
  EXPECT_EQ(saved.name, "Edited from the project");

  // The revision quoted is the fresh one from the save, so what is wrong is the target: the lease
  // now names a sketch other than the canvas's.
  targeting.targetSketchId = "sketch-someone-else";
  EXPECT_THAT(causeOfTranslated(
                  foundation->updateConversationSketch(canvas, saved.updatedAtIso8601, targeting),
                  RivuFoundationGatewayImpl::kUpdateSketchOperation),
              ThrowsCode("invalid_state", "This turn does not own that sketch reservation."));
}

TEST_F(SketchTurnsTest, ASessionBoundTurnIsLiveOnlyWhileItsHostShowsOnlineForTheSession) {
  seedTurn("sketches", [](Value& m) { m["sessionBoundLease"] = true; });
  // Registers the session as the host's active one, so that presence is what remains to decide
  // whether the bound turn is live.
  storeTrusted("ostrel/v2/accounts/" + accountId() + "/devices/" + kHost,
               Value{{"activeSessionId", kSession}, {"status", "active"}});
  RivuProjectConversationTurnLease bound = lease();
  bound.sessionBoundLease = true;
  const std::string presence = "ostrel/v2/host_presence/" + accountId() + "/" + kHost;
  // The device is registered but its presence says offline, and this must be enough to refuse.
  server->realtime()->set(RealtimeReference(presence),
                          fromValue(Value{{"sessionId", kSession}, {"online", false}}),
                          RealtimeCaller::backend());
  EXPECT_THAT(causeOfTranslated(foundation->reserveConversationSketch(bound, "Checkout"),
                                RivuFoundationGatewayImpl::kReserveSketchOperation),
              ThrowsCode("invalid_state", "The sketch conversation is no longer active."));
  EXPECT_FALSE(storedSketch(reservedId()));

  server->realtime()->set(RealtimeReference(presence),
                          fromValue(Value{{"sessionId", kSession}, {"online", true}}),
                          RealtimeCaller::backend());
  // Once the account's reachability shows the host online, the same turn may reserve.
  ASSERT_TRUE(spinUntil([&] {
    // The client learns of presence asynchronously, so the reservation waits until its own view
    // has changed; each round takes one value from the stream.
    const RivuHostReachabilityMap hosts =
        runTask(foundation->observeCurrentAccountHostReachability().first());
    return hosts.contains(kHost) && hosts.at(kHost).online;
  }));
  EXPECT_EQ(runTask(foundation->reserveConversationSketch(bound, "Checkout")).id, reservedId());
}

}  // namespace
}  // namespace trevix::test
