/*
 * Checks how attachments of a message sent into a running turn are prepared and acknowledged.
 * Steering::prepare() calls back through hooks that count into one shared SteeringCalls, which the
 * tests read and also use to script failures. A failed acknowledgement is tried again after 250 ms
 * and then 500 ms, three attempts in all, and the manual clock has to be advanced for each wait.
 */
#include "agents/host/conversation/foundation_steering_attachments.h"

#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/crypto.h"
#include "base/error.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using Steering = FoundationSteeringAttachments;

// Held by shared_ptr and captured by value in the hooks, so the counters live as long as any hook
// or suspended coroutine that still uses them.
struct SteeringCalls {
  int acknowledgements = 0;
  // How many of the coming acknowledgements fail. With 1, the first throws and the second
  // succeeds.
  int failuresLeft = 0;
  int remembered = 0;
  int recoveries = 0;
  bool canSteer = true;
  RivuAttachmentReceipt lastReceipt;
};

// Takes its arguments by value so that the coroutine frame owns them, whatever becomes of the
// lambda that called it.
QCoro::Task<void> steeringAcknowledge(std::shared_ptr<SteeringCalls> calls,
                                      RivuAttachmentReceipt receipt) {
  ++calls->acknowledgements;
  // Stored before the possible throw, so `lastReceipt` also reflects an attempt that failed.
  calls->lastReceipt = std::move(receipt);
  if (calls->failuresLeft > 0) {
    --calls->failuresLeft;
    throw Error("unavailable", "The backend is unavailable.");
  }
  co_return;
}

QCoro::Task<void> steeringRemember(std::shared_ptr<SteeringCalls> calls) {
  ++calls->remembered;
  co_return;
}

class FoundationSteeringAttachmentsTest : public test::ManualClockTest {
 protected:
  Steering::Hooks hooks() {
    return Steering::Hooks{
        .isDisposed = [] { return false; },
        .canSteer = [c = calls](const auto&) { return c->canSteer; },
        .rememberSketchResource = [c = calls](RivuProjectConversationMessage) {
          return steeringRemember(c);
        },
        .recoverSketchResources = [c = calls] { ++c->recoveries; },
        .acknowledge = [c = calls](RivuAttachmentReceipt receipt) {
          return steeringAcknowledge(c, std::move(receipt));
        },
    };
  }
  RivuProjectConversationMessage message() const {
    const std::string bytes = "sketch input";
    RivuProjectConversationMessage m;
    m.id = "msg-1";
    m.organizationId = "org-1";
    m.projectId = "proj-1";
    m.conversationId = "conv-1";
    m.author = "user";
    m.targetSketchId = "sketch-1";
    // Size and checksum are computed from the same 12 bytes that the data URL carries, so the
    // attachment is consistent in itself and needs no download origin.
    m.attachments = {RivuAttachment{.id = "a1",
                                    .name = "in.txt",
                                    .byteCount = static_cast<std::int64_t>(bytes.size()),
                                    .checksumSha256 = sha256Hex(bytes),
                                    .transferLocator = "data:;base64," + base64Encode(bytes)}};
    return m;
  }

  // Declared before `store`, whose initializer reads its path.
  test::TempDir cache;
  FoundationConversationAttachmentStoreImpl store{
      clock, {.cacheRoot = cache.path(), .downloadOrigin = std::nullopt}};
  std::shared_ptr<SteeringCalls> calls = std::make_shared<SteeringCalls>();
};

TEST_F(FoundationSteeringAttachmentsTest, RetriesAFailedAcknowledgementWithoutPreparingAgain) {
  calls->failuresLeft = 1;
  QCoro::Task<Steering::Prepared> steering = Steering::prepare(clock, store, hooks(), message());
  ASSERT_TRUE(test::spinUntil([this] { return calls->acknowledgements == 1; }));
  // One millisecond short of the first 250 ms wait, so no second attempt may have been made yet.
  advance(249ms);
  EXPECT_EQ(calls->acknowledgements, 1);
  advance(1ms);
  const Steering::Prepared prepared = test::runTask(std::move(steering));
  EXPECT_EQ(calls->acknowledgements, 2);
  EXPECT_EQ(calls->remembered, 2);  // around the one preparation
  EXPECT_EQ(calls->recoveries, 1);
  ASSERT_EQ(prepared.localPaths.size(), 1u);
  EXPECT_EQ(prepared.message.attachments.size(), 1u);
  EXPECT_EQ(calls->lastReceipt.messageId, "msg-1");
  EXPECT_EQ(calls->lastReceipt.conversationId, "conv-1");
  EXPECT_EQ(calls->lastReceipt.attachments.size(), 1u);
}

TEST_F(FoundationSteeringAttachmentsTest, GivesUpAfterTheThirdAttempt) {
  calls->failuresLeft = 3;
  QCoro::Task<Steering::Prepared> steering = Steering::prepare(clock, store, hooks(), message());
  ASSERT_TRUE(test::spinUntil([this] { return calls->acknowledgements == 1; }));
  advance(250ms);
  // The second attempt has to be seen before the clock moves on; otherwise the 500 ms could pass
  // before the wait that they are meant to end has begun.
  ASSERT_TRUE(test::spinUntil([this] { return calls->acknowledgements == 2; }));
  advance(500ms);
  EXPECT_THAT(std::move(steering), test::FailsWithCode("unavailable"));
  EXPECT_EQ(calls->acknowledgements, 3);
}

TEST_F(FoundationSteeringAttachmentsTest, ATurnThatCannotSteerGetsNoPathsAndNoReceipt) {
  calls->canSteer = false;
  const Steering::Prepared prepared = test::runTask(Steering::prepare(clock, store, hooks(), message()));
  EXPECT_TRUE(prepared.localPaths.empty());
  // The message comes back with its attachment; only the local paths and the receipt are left out.
  EXPECT_EQ(prepared.message.attachments.size(), 1u);
  EXPECT_EQ(calls->acknowledgements, 0);
  EXPECT_EQ(calls->remembered, 0);
}

}  // namespace
}  // namespace trevix
