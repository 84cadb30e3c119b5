/*
 * Covers how a provider thread is remembered between turns and what context a turn is given. The
 * store keeps a binding as a JSON file, and the context loader uses such a binding to decide where
 * to start reading and which messages the thread has already seen. The loader then filters what
 * the gateway returns against the lease of the current message. The last part reads an
 * organization's work policy through a cache that has no target. Fakes record their calls, so the
 * tests can also check that a call was not made.
 */
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_context_loader.h"
#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"

#include "agents/support/unscripted_conversation_gateway.h"
#include "agents/turns/conversation_tool_fakes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/field_reader.h"
#include "base/log.h"
#include "base/value.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each field has a value, so the JSON test can pin the whole record. Sequence 41 and generation 5
// also fit contextLease(), whose message is number 50 of the same generation, which lets the
// loader tests use this as a resumable thread.
FoundationConversationThreadBinding completeStoredBinding() {
  return FoundationConversationThreadBinding{
      .provider = "codex",
      .threadId = "thread-7",
      .repoPath = "/lanes/main",
      .lastInputMessageId = "m-41",
      .contextVersion = 3,
      .contextSequence = 41,
      .conversationGeneration = 5,
      .nativeInputMessageIds = std::vector<std::string>{"m-41"},
  };
}

// The member order matters because members are initialized in the order they are declared: log is
// built from clock and sink, and store from root and log.
class ThreadStoreTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  test::TempDir root;
  FoundationConversationThreadStoreImpl store{root.path(), log};
};

TEST_F(ThreadStoreTest, AWrittenBindingIsOneExactJsonFileNamedByTheDigestOfInstallAndScope) {
  const auto binding = completeStoredBinding();
  const Future<void> written = store.write(binding, "host-1", "account-1/org/p/c/project/codex");
  // runTask() is given a coroutine, so the future is wrapped in one; passing it as a parameter
  // keeps it alive in the coroutine's frame.
  runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(written));

  // Install id and scope are joined with a slash and hashed together, so the slashes in a scope
  // never turn into folders and the same scope under another install gets another file.
  const auto file = root.path() / "conversation-threads" /
                    (sha256Hex("host-1/account-1/org/p/c/project/codex") + ".json");
  EXPECT_EQ(store.file("host-1", "account-1/org/p/c/project/codex"), file);
  // Comparing the raw text fixes the key order and the lack of spaces, and shows that the file
  // names its owner, which a read checks against the install and scope it was asked for.
  EXPECT_EQ(test::readFile(file),
            R"({"installId":"host-1","scope":"account-1/org/p/c/project/codex","provider":"codex",)"
            R"("threadId":"thread-7","repoPath":"/lanes/main","lastInputMessageId":"m-41",)"
            R"("contextVersion":3,"contextSequence":41,"conversationGeneration":5,)"
            R"("nativeInputMessageIds":["m-41"]})");
  EXPECT_EQ(runTask(store.read("host-1", "account-1/org/p/c/project/codex")), binding);
}

// Both writes go to the same file and their futures are dropped, so the result depends on the
// store running its operations in the order they were called. If the read could overtake them, it
// would find no file or thread-7.
TEST_F(ThreadStoreTest, AReadWaitsForTheWritesAppendedBeforeIt) {
  auto first = completeStoredBinding();
  auto second = first;
  second.threadId = "thread-8";
  (void)store.write(first, "host-1", "scope");
  (void)store.write(second, "host-1", "scope");
  // Nothing ran yet: the writes start after the current event, and the read still sees the last.
  EXPECT_EQ(runTask(store.read("host-1", "scope"))->threadId, "thread-8");
}

TEST_F(ThreadStoreTest, AFileOfAnotherInstallOrScopeOrUnreadableContentReadsAsNone) {
  const auto file = store.file("host-1", "scope");
  struct Case {
    const char* content;
    bool logged;
  };
  // The first three are valid JSON that is not this owner's record, including an array, and simply
  // count as no binding. The next two name the right owner but lack a threadId or have a number as
  // provider, and the last does not parse; those are reported in the log.
  const Case cases[] = {
      {R"({"installId":"host-2","scope":"scope","provider":"codex","threadId":"t"})", false},
      {R"({"installId":"host-1","scope":"other","provider":"codex","threadId":"t"})", false},
      {R"(["host-1","scope"])", false},
      {R"({"installId":"host-1","scope":"scope","provider":"codex"})", true},
      {R"({"installId":"host-1","scope":"scope","provider":7,"threadId":"t"})", true},
      {"{not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Clearing the sink makes the line checked below belong to the current case.
    sink->clear();
    clock.advance(DebugLog::kDefaultWindow + std::chrono::seconds(1));  // past the log's throttle
    test::writeFile(file, c.content);
    EXPECT_EQ(runTask(store.read("host-1", "scope")), std::nullopt);
    if (c.logged) {
      ASSERT_FALSE(sink->lines().empty());
      EXPECT_THAT(sink->lines().front(),
                  HasSubstr("Trevix Rivu could not restore a provider checkpoint: "));
    }
  }
  // A file that does not exist reads as none too, just like a rejected one.
  std::filesystem::remove(file);
  EXPECT_EQ(runTask(store.read("host-1", "scope")), std::nullopt);
}

TEST_F(ThreadStoreTest, AFailedWriteIsLoggedAndDoesNotFailTheChain) {
  // A file where the folder must be: the write cannot create it.
  test::writeFile(root.path() / "conversation-threads", "in the way");
  const Future<void> failed = store.write(completeStoredBinding(), "host-1", "scope");
  // Awaiting the future would raise here if the write passed its failure on; it completes normally
  // and the log carries the error.
  runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(failed));
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_THAT(sink->lines().front(), HasSubstr("Trevix Rivu could not save a provider checkpoint: "));
  // The failed write must not block the operations queued after it, so this read still finishes.
  EXPECT_EQ(runTask(store.read("host-1", "scope")), std::nullopt);
}

TEST(ThreadBindingTest, DecodesNumbersTruncatedAndKeepsOnlyTextIds) {
  // The input mixes what decoding has to tolerate: 3.9 becomes 3, the ids 4 and null are dropped,
  // and a null repoPath and an absent conversationGeneration both end up empty. Encoding then
  // writes null for empty fields instead of leaving them out.
  const Value map = parseJson(
      R"({"provider":"claude","threadId":"s-1","repoPath":null,"contextVersion":3.9,)"
      R"("contextSequence":12,"nativeInputMessageIds":["a",4,"b",null]})");
  const auto binding = FoundationConversationThreadBinding::fromMap(map);
  EXPECT_EQ(binding.contextVersion, 3);
  EXPECT_EQ(binding.contextSequence, 12);
  EXPECT_EQ(binding.conversationGeneration, std::nullopt);
  EXPECT_EQ(binding.repoPath, std::nullopt);
  EXPECT_THAT(*binding.nativeInputMessageIds, ElementsAre("a", "b"));
  EXPECT_EQ(toJson(binding.toMap()),
            R"({"provider":"claude","threadId":"s-1","repoPath":null,"lastInputMessageId":null,)"
            R"("contextVersion":3,"contextSequence":12,"conversationGeneration":null,)"
            R"("nativeInputMessageIds":["a","b"]})");
  // The missing threadId is an error at this level; the store's read turns the same error into a
  // log line and no binding.
  EXPECT_THAT([] { FoundationConversationThreadBinding::fromMap(parseJson(R"({"provider":"x"})")); },
              ThrowsCode("invalid_record"));
}

// ---- context loading ----

class ContextGateway : public test::UnscriptedProjectConversationGateway {
 public:
  std::vector<RivuProjectConversationMessage> messages;
  // The recording members are mutable because the overridden load is const.
  mutable std::vector<std::optional<std::int64_t>> cursors;
  mutable std::vector<int> limits;
  bool hang = false;
  mutable std::optional<Completer<void>> hold;

  // Returns the prepared messages unfiltered and ignores the cursor and limit beyond recording
  // them, so whatever is missing from a result was removed by the loader.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease,
      int limit) const override {
    cursors.push_back(afterSequence);
    limits.push_back(limit);
    // The answer is copied before the possible suspension, so later changes to messages do not
    // alter a load already under way.
    const auto answer = messages;
    if (hang) {
      // Nothing here completes this gate, so a hanging load can end only through the loader's own
      // time limit.
      hold.emplace();
      const Future<void> gate = hold->future();
      co_await gate;
    }
    co_return answer;
  }
};

// Generation 5 matches contextLease(), so a message passes the generation check unless a test
// changes it.
RivuProjectConversationMessage contextMessage(std::string id, std::int64_t sequence) {
  RivuProjectConversationMessage message;
  message.id = std::move(id);
  message.author = "user";
  message.conversationSequence = sequence;
  message.conversationGeneration = 5;
  message.createdAtIso8601 = "2026-01-01T00:00:00.000Z";
  return message;
}

// Sequence 50 is the upper bound for context: the message being answered and those after it do not
// belong to its own history.
RivuProjectConversationTurnLease contextLease() {
  RivuProjectConversationTurnLease lease;
  lease.organizationId = "org";
  lease.projectId = "p";
  lease.conversationId = "c";
  lease.messageId = "m-50";
  lease.messageConversationSequence = 50;
  lease.conversationGeneration = 5;
  return lease;
}

class ContextLoaderTest : public ::testing::Test {
 protected:
  // Builds a new loader for each call, so no loader state carries over between two loads in a
  // test, and returns just the ids in the order loaded.
  std::vector<std::string> load(std::optional<FoundationConversationThreadBinding> binding,
                                bool fresh, RivuProjectConversationTurnLease lease) {
    FoundationConversationContextLoader loader(gateway, clock);
    std::vector<std::string> ids;
    for (const auto& m : runTask(loader.load(std::move(binding), fresh, std::move(lease)))) {
      ids.push_back(m.id);
    }
    return ids;
  }

  ManualClock clock;
  std::shared_ptr<ContextGateway> gateway = std::make_shared<ContextGateway>();
};

TEST_F(ContextLoaderTest, NothingIsReadWhenTheThreadHasSeenEverythingBeforeTheMessage) {
  auto first = contextLease();
  // Nothing can precede sequence 1, so even a fresh thread has no context to fetch.
  first.messageConversationSequence = 1;
  EXPECT_TRUE(load(std::nullopt, true, first).empty());

  auto binding = completeStoredBinding();  // cursor 41
  auto next = contextLease();
  // The cursor is 41 and the message is 42, so there is no gap between them. The empty cursors
  // list below shows that the gateway was not asked at all.
  next.messageConversationSequence = 42;
  EXPECT_TRUE(load(binding, false, next).empty());
  EXPECT_TRUE(gateway->cursors.empty());
}

TEST_F(ContextLoaderTest, AResumedThreadLoadsAfterItsCursorWithoutItsNativeInputs) {
  auto reply = contextMessage("reply-to-41", 43);
  reply.author = "assistant";
  reply.inReplyToMessageId = "m-41";
  // Copied once the reply target is set, so the two replies differ only in id and jobId. The plain
  // reply to m-41 is left out as the thread's own output, while the one from a job is kept because
  // the thread has not seen it.
  auto jobReply = reply;
  jobReply.id = "job-reply";
  jobReply.jobId = "job-1";
  gateway->messages = {contextMessage("m-41", 41), contextMessage("m-42", 42), reply, jobReply};

  EXPECT_THAT(load(completeStoredBinding(), false, contextLease()),
              ElementsAre("m-42", "job-reply"));
  EXPECT_THAT(gateway->cursors, ElementsAre(std::optional<std::int64_t>(41)));
  EXPECT_THAT(gateway->limits, ElementsAre(20));

  // A fresh thread loads without cursor and excludes nothing.
  EXPECT_THAT(load(completeStoredBinding(), true, contextLease()),
              ElementsAre("m-41", "m-42", "reply-to-41", "job-reply"));
  EXPECT_EQ(gateway->cursors.back(), std::nullopt);
}

TEST_F(ContextLoaderTest, KeepsOnlyEarlierSettledMessagesOfTheLeasesTicketAndGeneration) {
  const auto lease = contextLease();
  auto otherTicket = contextMessage("other-ticket", 10);
  otherTicket.targetTicketId = "t-1";
  auto otherGeneration = contextMessage("other-generation", 11);
  otherGeneration.conversationGeneration = 4;
  auto dispatching = contextMessage("dispatching", 12);
  // A message still being sent is left out, whereas the one below, whose dispatch ended in errors,
  // is settled and stays.
  dispatching.dispatchState = "sending";
  auto failedDispatch = contextMessage("failed-dispatch", 13);
  failedDispatch.dispatchState = "errors";
  auto later = contextMessage("later", 51);
  auto own = contextMessage("m-50", 50);
  auto unsequencedEarlier = contextMessage("unsequenced-earlier", 0);
  // Without a sequence the order has to come from the creation time. Against the lease's time of 1
  // February, the message of 1 January is earlier and kept, and the one of 1 March is dropped.
  unsequencedEarlier.conversationSequence.reset();
  unsequencedEarlier.createdAtIso8601 = "2026-01-01T00:00:00.000Z";
  auto unsequencedLater = unsequencedEarlier;
  unsequencedLater.id = "unsequenced-later";
  unsequencedLater.createdAtIso8601 = "2026-03-01T00:00:00.000Z";
  gateway->messages = {otherTicket, otherGeneration, dispatching, failedDispatch, later, own,
                       unsequencedEarlier, unsequencedLater};
  auto timed = lease;
  timed.messageCreatedAtIso8601 = "2026-02-01T00:00:00.000Z";
  EXPECT_THAT(load(std::nullopt, true, timed), ElementsAre("failed-dispatch", "unsequenced-earlier"));
}

TEST_F(ContextLoaderTest, ALoadThatOutlastsFifteenSecondsRaises) {
  gateway->hang = true;
  FoundationConversationContextLoader loader(gateway, clock);
  // The load must be pending before the clock moves, because its limit counts from its start.
  // Advancing by exactly fifteen seconds is enough to make the await fail.
  auto loading = [](FoundationConversationContextLoader l, ManualClock& c) -> QCoro::Task<void> {
    auto pending = toFuture(l.load(std::nullopt, true, contextLease()));
    c.advance(std::chrono::seconds(15));
    co_await pending;
  };
  EXPECT_THAT(loading(loader, clock), FailsWithCode("timed_out"));
}

// ---- the work policy cache ----

class PolicyFoundation : public test::FakeToolFoundation {
 public:
  std::vector<std::string> observed;
  // The controllers are kept as members so that the streams handed out still have their source
  // after the call returns.
  std::vector<StreamController<RivuOrganizationWorkPolicy>> controllers;
  Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string organizationId) override {
    observed.push_back(organizationId);
    controllers.emplace_back();
    RivuOrganizationWorkPolicy policy;
    policy.organizationId = organizationId;
    policy.ticketMergePolicy = RivuMergePolicy::review;
    // The policy is added before the stream is returned, so a reader gets its first value without
    // the test having to push one.
    controllers.back().add(policy);
    return controllers.back().stream();
  }
};

TEST(ConversationContextCacheTest, WithoutATargetNothingIsCachedAndPolicyReadsTheStream) {
  auto foundation = std::make_shared<PolicyFoundation>();
  FoundationConversationContextCache cache(foundation);
  // This lookup does not fall back to the stream: it returns empty, and the single "org" observed
  // at the end comes from the policy() call below.
  EXPECT_EQ(cache.policyOrNull("org"), std::nullopt);
  const auto policy = runTask(cache.policy("org"));
  EXPECT_EQ(policy.organizationId, "org");
  EXPECT_EQ(policy.ticketMergePolicy, RivuMergePolicy::review);
  EXPECT_THAT(foundation->observed, ElementsAre("org"));
}

}  // namespace
}  // namespace trevix
