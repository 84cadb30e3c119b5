/*
 * Runs the Main Chat lane operations of the repository orchestrator (recovery, pull request
 * recording, checkpoint, realignment and discard) against real git repositories and compares three
 * things afterwards: the returned result, the record in the state file, and the worktree with its
 * branches. The fixture's helpers build a lane and its record, and each record they return is the
 * expected state for the next write, so a test has to pass the latest one unless it wants to be
 * refused. Concurrent writers are imitated by a runner that fires a callback just before a chosen
 * git command. Time comes from the fixture's clock, which tests advance by hand, so timestamps can
 * be compared exactly.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "platform/git/git_lane_fixture.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_main_chat_lane_state_store.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/platform_test_helpers.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace trevix::test {
namespace {

using Generation = RivuMainChatDeliveryGeneration;
using LaneState = RivuMainChatLaneState;
using MainChatLane = RivuMainChatLaneDescriptor;

// Used in both directions: generations are created one hour before the clock, and records stamped
// one hour after it stand for a writer whose clock runs ahead.
constexpr auto kHour = std::chrono::hours(1);

// Text for assertion messages. Both parts are optional in the result, so a success without them
// gives just ": ".
std::string failureOf(const RivuMainChatLaneResult& result) {
  return result.result().failureCode().value_or("") + ": " +
         result.result().failureMessage().value_or("");
}

// Runs commands through the real runner, and once, right before the first command with a given
// label, lets the test act as another writer.
class InterceptingRunner final : public RivuPlatformCommandRunner {
 public:
  // Keeps only a reference, so the wrapped runner has to outlive this object.
  explicit InterceptingRunner(RivuPlatformCommandRunner& inner) : m_inner(inner) {}

  // Holds one pending action at a time; a second call replaces one that has not fired. If no
  // command with the label is ever run, the action silently stays pending, so the expectations of
  // a test must also show that the other write took place.
  void before(std::string label, std::function<void()> action) {
    m_label = std::move(label);
    m_action = std::move(action);
  }

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    if (m_action && command.label() == m_label) {
      // The action is taken out before it is called, so later commands with the same label pass
      // straight through. The explicit reset is needed because a moved-from std::function is not
      // guaranteed to be empty.
      std::function<void()> action = std::move(m_action);
      m_action = nullptr;
      action();
    }
    // Forwarded only after the action has returned, so the other writer's change is already on
    // disk when this command starts.
    RivuPlatformCommandResult result = co_await m_inner.run(std::move(command));
    co_return result;
  }

 private:
  RivuPlatformCommandRunner& m_inner;
  std::string m_label;
  std::function<void()> m_action;
};

class MainChatLaneTest : public GitLaneFixture {
 protected:
  // Materializes up front because laneByHand() runs git in the object store. Tests that push
  // further commits call materialize(d) again before local git uses those commits.
  MainChatLaneTest() : d(remoteDescriptor()) { materialize(d); }

  // The pull request fields travel together: generation() sets all three or none.
  struct Mirror {
    std::string providerRepositoryId;
    std::int64_t number;
    std::string url;
  };

  // A generation of the test project, created an hour before the clock's start.
  Generation generation(const std::string& id, const std::string& base, const std::string& head,
                        std::optional<std::string> checkpointId = {},
                        std::optional<Mirror> mirror = {}) const {
    // The branch name is derived from the id, so "gen2" gives
    // refs/heads/trevix/main-chat/project/gen2, and two generations with the same id share a
    // branch. Both timestamps are the fixed creation time, whatever the clock shows by now.
    return Generation({
        .generationId = id,
        .branchRef = "refs/heads/trevix/main-chat/project/" + id,
        .baseRevision = base,
        .headRevision = head,
        .latestCheckpointId = std::move(checkpointId),
        .providerRepositoryId = mirror ? std::optional(mirror->providerRepositoryId) : std::nullopt,
        .pullRequestNumber = mirror ? std::optional(mirror->number) : std::nullopt,
        .pullRequestUrl = mirror ? std::optional(mirror->url) : std::nullopt,
        .createdAt = created,
        .updatedAt = created,
    });
  }

  // Read once at construction. Advancing the clock later therefore does not change what gen1()
  // returns, and generations built at different moments of a test stay equal.
  const Instant created = clock.now() - kHour;

  // Lane and project ids are fixed, so descriptors differ only through the generation. The tests
  // rely on the state file being the same for each generation: after a rotation, stored() still
  // reads through gen1 and finds gen2.
  MainChatLane laneOf(const Generation& g) const { return d.mainChatLane(g, "lane", "project"); }
  std::filesystem::path laneDirectory() const { return laneOf(gen1()).lane().sourceDirectory(); }
  Generation gen1() const { return generation("gen1", initialRevision, initialRevision); }

  // Reads through the store, so it yields the parsed record, or nothing once the file has been
  // removed.
  std::optional<LaneState> stored() { return await(store.read(laneOf(gen1()))); }
  // The raw file content, for proving that a refused operation did not rewrite the file at all. A
  // missing file reads as an empty string.
  std::string storedText() const {
    const std::filesystem::path file = laneOf(gen1()).stateFilePath();
    return std::filesystem::exists(file) ? readFile(file) : std::string();
  }
  // Puts `g` into the record in place of `current` (or as the first record).
  LaneState writeRecord(const Generation& g, const std::optional<LaneState>& current = {}) {
    const MainChatLane lane = laneOf(g);
    // Without a current record the store has to create one, so a test that already has a file must
    // remove it first or pass the record it replaces.
    if (!current) {
      LaneState state = LaneState::fromDescriptor(lane);
      await(store.create(lane, state));
      return state;
    }
    // The record takes its time from the generation, so a checkpoint stamped in the future also
    // yields a record stamped in the future. The store compares against `current`, which therefore
    // has to be the record on disk.
    LaneState next = current->withGeneration(g, g.updatedAt());
    await(store.replace(laneOf(current->generation()), *current, next));
    return next;
  }

  // The expected state is built from the cloud generation itself, not from the file. Any
  // disagreement with a record on disk is thus left for the orchestrator to discover.
  RivuMainChatLaneResult recover(const Generation& cloud) {
    const MainChatLane lane = laneOf(cloud);
    return await(orchestrator.recoverMainChatLane(d, LaneState::fromDescriptor(lane), lane));
  }

  // Recovers the first generation at the server's first commit and returns its record.
  LaneState recoverFirst() {
    RivuMainChatLaneResult result = recover(gen1());
    // Throws because the fatal gtest assertions can only be used in functions returning void; the
    // exception still ends the test with the failure text.
    if (!result.succeeded()) throw std::runtime_error("recovery failed: " + failureOf(result));
    return *result.state();
  }

  // The first generation's worktree and record as recovery leaves them, made with git directly
  // so that tests of the later operations do not depend on recovery.
  LaneState laneByHand() {
    // The short branch name has to match the ref that generation() derives for gen1, since the
    // record written next claims that this branch is checked out here.
    git(d.objectStoreDirectory(),
        {"worktree", "add", "--quiet", "-b", "trevix/main-chat/project/gen1",
         laneDirectory().string(), initialRevision});
    return writeRecord(gen1());
  }

  // A commit in the lane itself, recorded as the lane's latest checkpoint.
  LaneState checkpointByHand(const LaneState& record, const std::string& content,
                             const std::string& checkpointId) {
    // Commit first, record second: the record needs the new head. The clock moves one second in
    // between, so two checkpoints in a row carry different, rising times.
    const std::string head = commitIn(laneDirectory(), {{"README.md", content}}, checkpointId);
    clock.advance(std::chrono::seconds(1));
    const Generation& g = record.generation();
    // The base revision stays as it was; a checkpoint only moves the head, its id and the update
    // time.
    return writeRecord(g.recordCheckpoint(g.baseRevision(), checkpointId, clock.now(), head),
                       record);
  }

  // Gives the full ref, such as refs/heads/trevix/main-chat/project/gen1, so it compares directly
  // with branchRef(). Git fails here when HEAD is detached.
  std::string laneBranch() const { return git(laneDirectory(), {"symbolic-ref", "HEAD"}); }
  std::string laneHead() const { return git(laneDirectory(), {"rev-parse", "HEAD"}); }

  // Writes the record as a concurrent writer would, outside the store's compare-and-swap.
  void overwriteRecord(const LaneState& state) const {
    // Needed when the other writer comes before the first record, as the state directory may not
    // exist yet.
    std::filesystem::create_directories(laneOf(gen1()).stateDirectory());
    RivuMainChatLaneStateStore::writeAtomically(laneOf(gen1()), state);
  }

  Descriptor d;
  RivuMainChatLaneStateStore store;
  // Declared before `racing`, which is constructed with it; members are built in declaration order
  // and destroyed in reverse.
  InterceptingRunner racingRunner{runner};
  // A second orchestrator on the same repositories and clock. Only its commands pass through the
  // intercepting runner, so setup done with `orchestrator` or plain git cannot set off a pending
  // action.
  RivuGitRepositoryOrchestrator racing{racingRunner, clock, RivuRepositoryIntegrationLock()};
};

// ---- Recovery ----------------------------------------------------------------------------------

TEST_F(MainChatLaneTest, FirstRecoveryCreatesTheWorktreeAndTheRecordAtTheCloudBase) {
  const Generation cloud = gen1();
  RivuMainChatLaneResult result = recover(cloud);

  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_TRUE(result.changed());
  EXPECT_EQ(result.result().operation(), RivuRepositoryOperation::recoverMainChatLane);
  EXPECT_EQ(result.result().revision(), initialRevision);
  // Compared as a whole vector, so the order of the steps is fixed as well as their names.
  EXPECT_EQ(result.result().validationStepKeys(),
            (std::vector<std::string>{"cloud_generation_identity", "cloud_head_ancestry",
                                      "local_head_ancestry", "source_lane_identity"}));
  EXPECT_EQ(laneBranch(), cloud.branchRef());
  EXPECT_EQ(laneHead(), initialRevision);

  std::optional<LaneState> record = stored();
  ASSERT_TRUE(record);
  // What the caller receives has to be what was persisted, because callers hand it back as the
  // expected state of the next operation.
  EXPECT_TRUE(record->hasSameRecoveryRecordAs(*result.state()));
  EXPECT_EQ(record->generation().headRevision(), initialRevision);
  // The update time is that of this recovery, while the creation time still comes from the cloud
  // generation, one hour earlier.
  EXPECT_EQ(record->updatedAt(), clock.now());
  EXPECT_EQ(record->generation().createdAt(), cloud.createdAt());
}

// Both the generation id and the pull request are compared from data alone. That is why the
// refusal can come with an empty command list and without a worktree on disk.
TEST_F(MainChatLaneTest, RecoveryRefusesADisagreeingRecordBeforeAnyCommand) {
  const Mirror first{"R_1", 7, "https://github.com/o/r/pull/7"};
  const Mirror second{"R_1", 8, "https://github.com/o/r/pull/8"};
  struct Case {
    const char* name;
    Generation record;
    Generation cloud;
  };
  // The second pair agrees on generation, base and head and differs only in pull request 7 against
  // 8, so nothing but the pull request can cause the refusal.
  const Case cases[] = {
      {"other generation", generation("gen0", initialRevision, initialRevision), gen1()},
      {"other pull request",
       generation("gen1", initialRevision, initialRevision, std::nullopt, first),
       generation("gen1", initialRevision, initialRevision, std::nullopt, second)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // writeRecord() creates here, so the previous case's file has to go first. Removing a file
    // that does not exist is not an error, which covers the first round.
    std::filesystem::remove(laneOf(gen1()).stateFilePath());
    writeRecord(c.record);
    const std::string before = storedText();

    RivuMainChatLaneResult result = recover(c.cloud);

    EXPECT_EQ(result.result().failureCode(), "main_chat_cloud_local_generation_mismatch");
    EXPECT_TRUE(result.result().commandResults().empty());
    ASSERT_TRUE(result.state());
    // On a refusal the result carries the local record, not the cloud generation the caller passed
    // in; in the first case that is gen0.
    EXPECT_EQ(result.state()->generation().generationId(), c.record.generationId());
    EXPECT_FALSE(result.changed());
    EXPECT_EQ(storedText(), before);
    EXPECT_FALSE(std::filesystem::exists(laneDirectory()));
  }
}

// Local commits, their checkpoint id and uncommitted files all survive a cloud that is behind. The
// recorded head follows the lane's HEAD, not the cloud's.
TEST_F(MainChatLaneTest, RecoveryKeepsLocalWorkAheadOfTheCloud) {
  LaneState record = recoverFirst();
  record = checkpointByHand(record, "one\n", "cp-1");
  record = checkpointByHand(record, "two\n", "cp-2");
  writeFile(laneDirectory() / "notes.txt", "uncommitted\n");
  // Moves past the time of the last checkpoint, so that the check on updatedAt() below can tell a
  // freshly stamped record from the old one.
  clock.advance(std::chrono::seconds(5));

  // The cloud still knows only the base; HEAD equals the record's head.
  RivuMainChatLaneResult result = recover(gen1());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  const std::string twoCommitsAhead = laneHead();
  EXPECT_EQ(result.result().revision(), twoCommitsAhead);
  // Uncommitted files are reported to the caller and stay in place.
  EXPECT_EQ(result.result().paths(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(result.state()->generation().headRevision(), twoCommitsAhead);
  EXPECT_EQ(result.state()->generation().latestCheckpointId(), "cp-2");
  EXPECT_EQ(result.state()->updatedAt(), clock.now());
  EXPECT_TRUE(result.changed());
  EXPECT_TRUE(std::filesystem::exists(laneDirectory() / "notes.txt"));

  // A further commit that no record knows: no checkpoint id fits HEAD.
  const std::string three = commitIn(laneDirectory(), {{"README.md", "three\n"}}, "three");
  result = recover(gen1());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(result.state()->generation().headRevision(), three);
  // Keeping "cp-2" would tie that id to a commit it does not describe, so the id is dropped while
  // the head advances.
  EXPECT_EQ(result.state()->generation().latestCheckpointId(), std::nullopt);
}

// Two heads must be contained in the lane's branch, the recorded one and the cloud's. Each half of
// the test breaks one of them while the other still holds.
TEST_F(MainChatLaneTest, RecoveryRefusesABranchThatLacksAKnownHead) {
  const LaneState first = recoverFirst();
  LaneState record = checkpointByHand(first, "local\n", "cp-1");
  const std::string recordedHead = record.generation().headRevision();

  // The lane was rewound behind its record.
  git(laneDirectory(), {"reset", "--quiet", "--hard", initialRevision});
  RivuMainChatLaneResult diverged = recover(gen1());
  EXPECT_EQ(diverged.result().failureCode(), "main_chat_local_state_head_diverged");
  EXPECT_EQ(diverged.result().failureMessage(),
            "The Main Chat branch diverged from its crash-recovery mirror and was left untouched.");
  ASSERT_TRUE(diverged.state());
  EXPECT_TRUE(diverged.state()->hasSameRecoveryRecordAs(record));
  // A refusal must not rewrite the record: its head is what still points at the commit the branch
  // has lost.
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(record));
  EXPECT_EQ(laneHead(), initialRevision);

  // The cloud knows a checkpoint that never reached this Mac.
  const std::string serverHead = commitAndPush("main", {{"server.txt", "x\n"}});
  // Fetches the server's commit, so that it is known locally and the refusal is about ancestry
  // rather than an unknown revision.
  materialize(d);
  // Puts the recorded head back, so the check that failed above now passes and the cloud head is
  // the only one missing.
  git(laneDirectory(), {"reset", "--quiet", "--hard", recordedHead});
  RivuMainChatLaneResult missing = recover(generation("gen1", initialRevision, serverHead));
  EXPECT_EQ(missing.result().failureCode(), "main_chat_cloud_head_not_in_local_lane");
  EXPECT_FALSE(missing.changed());
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(record));
  EXPECT_EQ(laneHead(), recordedHead);
}

// With equal heads, ancestry has nothing to decide, so the checkpoint ids themselves have to
// agree.
TEST_F(MainChatLaneTest, RecoveryRefusesDifferentCheckpointIdsAtTheSameHead) {
  LaneState record = checkpointByHand(recoverFirst(), "local\n", "cp-local");
  const std::string head = record.generation().headRevision();

  // Same generation, base and head as the record; only "cp-cloud" against "cp-local" differs.
  RivuMainChatLaneResult result =
      recover(generation("gen1", initialRevision, head, std::string("cp-cloud")));
  EXPECT_EQ(result.result().failureCode(), "main_chat_checkpoint_identity_mismatch");
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(record));

  // Equal ids agree.
  result = recover(generation("gen1", initialRevision, head, std::string("cp-local")));
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(result.state()->generation().latestCheckpointId(), "cp-local");
}

// An absent pull request in the cloud is no disagreement, unlike the two different numbers refused
// earlier. All three fields are carried over from the record.
TEST_F(MainChatLaneTest, RecoveryKeepsTheRecordsPullRequestWhenTheCloudHasNone) {
  const Mirror mirror{"R_kgDO", 12, "https://github.com/o/r/pull/12"};
  writeRecord(generation("gen1", initialRevision, initialRevision, std::nullopt, mirror));
  clock.advance(std::chrono::seconds(1));

  RivuMainChatLaneResult result = recover(gen1());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  const Generation& g = result.state()->generation();
  EXPECT_EQ(g.pullRequestNumber(), 12);
  EXPECT_EQ(g.providerRepositoryId(), "R_kgDO");
  EXPECT_EQ(g.pullRequestUrl(), "https://github.com/o/r/pull/12");
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(*result.state()));
}

TEST_F(MainChatLaneTest, RecoveryNeverMovesTheRecordBackInTime) {
  // The record was written by a clock ahead of this one.
  const LaneState first = recoverFirst();
  const Generation& g = first.generation();
  // The head is still the first commit, so recovery has no new head to record and the time is the
  // only thing it might change.
  const LaneState record = writeRecord(
      g.recordCheckpoint(g.baseRevision(), "cp-0", clock.now() + kHour, initialRevision), first);

  RivuMainChatLaneResult result = recover(gen1());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  // The later of the two times wins: the record keeps one hour ahead instead of falling back to
  // the current clock.
  EXPECT_EQ(result.state()->generation().updatedAt(), clock.now() + kHour);
  EXPECT_EQ(result.state()->generation().latestCheckpointId(), "cp-0");
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(record));
  // Nothing was left to write and the worktree already existed, so recovery reports no change.
  EXPECT_FALSE(result.changed());
}

// Losing the race to an identical record counts as success; a record that differs even just in its
// time does not.
TEST_F(MainChatLaneTest, RecoveryAcceptsOnlyItsOwnRecordWrittenMeanwhile) {
  const MainChatLane lane = laneOf(gen1());
  const LaneState expected = LaneState::fromDescriptor(lane);
  // Exactly what this recovery writes: the cloud generation at HEAD, stamped now.
  const Generation atHead({
      .generationId = "gen1",
      .branchRef = gen1().branchRef(),
      .baseRevision = initialRevision,
      .headRevision = initialRevision,
      .createdAt = created,
      .updatedAt = clock.now(),
  });
  // Stamped with the current time, which is what recovery itself will use, as nothing advances the
  // clock in this test.
  const LaneState same = expected.withGeneration(atHead, clock.now());
  // No record exists when recovery starts; it appears just before the ancestry check. Recovery
  // therefore meets it only when it comes to write its own.
  racingRunner.before("repository-verify-revision-ancestor", [&] { overwriteRecord(same); });
  RivuMainChatLaneResult result = await(racing.recoverMainChatLane(d, expected, lane));
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_TRUE(result.changed());
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(same));

  // Back to a lane without a record, otherwise the second run would find the first one's record at
  // its start. The worktree stays.
  std::filesystem::remove(lane.stateFilePath());
  // Shows that the lane's uncommitted paths are reported even when the recovery is refused.
  writeFile(laneDirectory() / "draft.txt", "x\n");
  // The generation is the same as before; only the record's time is one hour later.
  const LaneState other = expected.withGeneration(atHead, clock.now() + kHour);
  racingRunner.before("repository-verify-revision-ancestor", [&] { overwriteRecord(other); });
  RivuMainChatLaneResult refused = await(racing.recoverMainChatLane(d, expected, lane));
  EXPECT_EQ(refused.result().failureCode(), "main_chat_lane_state_already_exists");
  // The worktree was already there from the first run and the record belongs to the other writer,
  // so this run changed nothing.
  EXPECT_FALSE(refused.changed());
  EXPECT_EQ(refused.result().paths(), std::vector<std::string>{"draft.txt"});
  ASSERT_TRUE(refused.state());
  // The caller gets the record that won, and so has the right expected state for another attempt.
  EXPECT_TRUE(refused.state()->hasSameRecoveryRecordAs(other));
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(other));
}

// ---- Pull request mirror ---------------------------------------------------------------------

TEST_F(MainChatLaneTest, PullRequestMirrorIsRecordedOnlyForTheExactRecord) {
  // The head stays at the first commit throughout this test, so only the pull request data and the
  // times vary.
  const LaneState record = laneByHand();
  const MainChatLane lane = laneOf(gen1());
  const std::string url = "https://github.com/o/r/pull/3";

  // Refusals of this operation arrive as exceptions with a code, not as a result object. The
  // revision has the length of a full SHA-1 but is not the lane's head.
  EXPECT_THAT(
      [&] {
        await(orchestrator.recordMainChatPullRequestMirror(
            {.expectedState = record,
             .pullRequestHeadRevision = std::string(40, 'a'),
             .laneDescriptor = lane,
             .providerRepositoryId = "R_1",
             .pullRequestNumber = 3,
             .pullRequestUrl = url}));
      },
      test::ThrowsCode("main_chat_pull_request_head_mismatch"));

  // Makes the new record's time later than the old one, as an update that does not advance the
  // time is refused further down.
  clock.advance(std::chrono::seconds(1));
  const LaneState mirrored = await(
      orchestrator.recordMainChatPullRequestMirror({.expectedState = record,
                                                    .pullRequestHeadRevision = initialRevision,
                                                    .laneDescriptor = lane,
                                                    .providerRepositoryId = "R_1",
                                                    .pullRequestNumber = 3,
                                                    .pullRequestUrl = url}));
  EXPECT_EQ(mirrored.generation().pullRequestNumber(), 3);
  EXPECT_EQ(mirrored.generation().pullRequestUrl(), url);
  EXPECT_EQ(mirrored.generation().headRevision(), initialRevision);
  EXPECT_EQ(mirrored.updatedAt(), clock.now());
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(mirrored));

  // The caller's copy is now outdated.
  const std::string before = storedText();
  // `record` was replaced by `mirrored` on disk. The head still matches, so the outdated expected
  // state alone causes the refusal, and number 4 is not written.
  EXPECT_THAT(
      [&] {
        await(orchestrator.recordMainChatPullRequestMirror(
            {.expectedState = record,
             .pullRequestHeadRevision = initialRevision,
             .laneDescriptor = lane,
             .providerRepositoryId = "R_1",
             .pullRequestNumber = 4,
             .pullRequestUrl = url}));
      },
      test::ThrowsCode("main_chat_pull_request_state_changed"));

  EXPECT_EQ(storedText(), before);

  // A record written by a clock ahead of this one is not moved back.
  const Generation& g = mirrored.generation();
  // Written to disk and also passed as the expected state, so the comparison with the file
  // succeeds and only the clock, one hour behind, stands in the way.
  const LaneState ahead = writeRecord(
      g.recordCheckpoint(g.baseRevision(), "cp-1", clock.now() + kHour, initialRevision), mirrored);
  EXPECT_THAT(
      [&] {
        await(orchestrator.recordMainChatPullRequestMirror(
            {.expectedState = ahead,
             .pullRequestHeadRevision = initialRevision,
             .laneDescriptor = lane,
             .providerRepositoryId = "R_1",
             .pullRequestNumber = 4,
             .pullRequestUrl = url}));
      },
      test::ThrowsCode("main_chat_generation_update_stale"));
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(ahead));
}

// ---- Checkpoint -------------------------------------------------------------------------------

class MainChatCheckpointTest : public MainChatLaneTest {
 protected:
  // The lane is derived from the expected record, not from the file, so an outdated record still
  // comes with a descriptor that fits it.
  RivuMainChatLaneResult checkpoint(const LaneState& expected, bool push) {
    const MainChatLane lane = laneOf(expected.generation());
    return await(orchestrator.checkpointMainChatLane({.descriptor = d,
                                                      .expectedState = expected,
                                                      .launchIdentity = identity,
                                                      .laneDescriptor = lane,
                                                      .message = "Trevix Rivu Main Chat gen1",
                                                      .push = push}));
  }

  // One fixed identity for the checkpoints of this fixture; no expectation below reads its values
  // back.
  RivuHostLaunchIdentity identity{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7", "proof"};
};

TEST_F(MainChatCheckpointTest, AStaleRecordRunsNoGitCommand) {
  const LaneState record = laneByHand();
  clock.advance(std::chrono::seconds(1));
  // Another writer touched the record: only its time differs.
  const LaneState newer = record.withGeneration(record.generation(), clock.now());
  await(store.replace(laneOf(gen1()), record, newer));
  writeFile(laneDirectory() / "work.txt", "work\n");

  RivuMainChatLaneResult result = checkpoint(record, false);
  EXPECT_EQ(result.result().failureCode(), "main_chat_checkpoint_state_changed");
  // The record is compared before git is touched; a commit made on an outdated record could not be
  // recorded afterwards.
  EXPECT_TRUE(result.result().commandResults().empty());
  ASSERT_TRUE(result.state());
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(newer));
  EXPECT_EQ(laneHead(), initialRevision);
  EXPECT_EQ(git(laneDirectory(), {"status", "--porcelain"}), "?? work.txt");
}

TEST_F(MainChatCheckpointTest, ACheckpointMovesTheRecordedHead) {
  const LaneState record = laneByHand();
  writeFile(laneDirectory() / "work.txt", "work\n");
  // Separates the checkpoint's time from that of the record written by laneByHand(), so the
  // updatedAt() check below has something to detect.
  clock.advance(std::chrono::seconds(3));

  RivuMainChatLaneResult result = checkpoint(record, false);
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(result.result().operation(), RivuRepositoryOperation::checkpointMainChatLane);
  ASSERT_TRUE(result.result().checkpoint());
  const Generation& g = result.state()->generation();
  // Head and checkpoint id move together and the base stays, so the generation keeps the point
  // from which it started.
  EXPECT_EQ(g.headRevision(), laneHead());
  EXPECT_NE(g.headRevision(), initialRevision);
  EXPECT_EQ(g.baseRevision(), initialRevision);
  EXPECT_EQ(g.latestCheckpointId(), result.result().checkpoint()->id());
  EXPECT_EQ(g.updatedAt(), clock.now());
  // False although a commit was made and the record moved: a checkpoint that is fully recorded is
  // not flagged. The race further down shows the opposite case.
  EXPECT_FALSE(result.changed());
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(*result.state()));
}

// The commit exists once the push fails, so the record has to follow it. Otherwise the recorded
// head would lag behind the lane, and a retry would start from an outdated state.
TEST_F(MainChatCheckpointTest, AFailedPushStillRecordsTheLocalCheckpoint) {
  const LaneState record = laneByHand();
  writeFile(laneDirectory() / "work.txt", "work\n");
  // With the repository moved away, the push has no destination while all local steps still work.
  std::filesystem::rename(server(), temp / "server-away.git");

  RivuMainChatLaneResult result = checkpoint(record, true);
  // Put back before the first expectation, so that a failing assertion cannot return early and
  // leave the server missing.
  std::filesystem::rename(temp / "server-away.git", server());

  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.result().failureCode(), "checkpoint_push_failed");
  ASSERT_TRUE(result.state());
  EXPECT_EQ(result.state()->generation().headRevision(), laneHead());
  EXPECT_EQ(result.state()->generation().latestCheckpointId(), result.result().checkpoint()->id());
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(*result.state()));
}

TEST_F(MainChatCheckpointTest, ARefusedRecordKeepsTheCommitAndReportsTheOldRecord) {
  const LaneState record = laneByHand();
  writeFile(laneDirectory() / "work.txt", "work\n");
  clock.advance(std::chrono::seconds(1));
  // Differs from `record` only in its time, which is enough for the store to refuse the
  // replacement.
  const LaneState other = record.withGeneration(record.generation(), clock.now());
  // While the checkpoint stages the lane.
  racingRunner.before("repository-stage-entire-ticket-lane", [&] { overwriteRecord(other); });

  const MainChatLane lane = laneOf(gen1());
  RivuMainChatLaneResult result =
      await(racing.checkpointMainChatLane({.descriptor = d,
                                           .expectedState = record,
                                           .launchIdentity = identity,
                                           .laneDescriptor = lane,
                                           .message = "Trevix Rivu Main Chat gen1",
                                           .push = false}));
  EXPECT_EQ(result.result().failureCode(), "main_chat_lane_state_changed");
  // Tells the caller that the lane holds a commit which the record does not know.
  EXPECT_TRUE(result.changed());
  ASSERT_TRUE(result.state());
  // The caller's own record comes back here, while the file keeps the other writer's. The
  // checkpoint and revision in the result are what locate the commit.
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(record));
  ASSERT_TRUE(result.result().checkpoint());
  EXPECT_EQ(result.result().revision(), laneHead());
  EXPECT_NE(laneHead(), initialRevision);
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(other));
}

// ---- Realignment ------------------------------------------------------------------------------

class MainChatRealignTest : public MainChatLaneTest {
 protected:
  // A generation with a local checkpoint, and a default branch that moved on the server.
  MainChatRealignTest()
      : record(checkpointByHand(laneByHand(), "main chat\n", "cp-1")),
        verified(commitAndPush("main", {{"integrated.txt", "merged\n"}})) {
    // Moves past the checkpoint's time, so a rotation can be stamped later than the record it
    // replaces. The verified commit is only pushed here; tests that use it with local git
    // materialize first.
    clock.advance(std::chrono::seconds(1));
  }

  // Base and head are both the verified revision, the form a next generation must have. It reads
  // `verified` on each call, so a test that reassigns that member gets a matching gen2.
  Generation gen2() const { return generation("gen2", verified, verified); }

  // Always passes the `record` member as the expected state, even after a rotation has replaced it
  // on disk. Calling it twice therefore repeats the same request, as a caller would after a crash.
  RivuMainChatLaneResult realign(const Generation& next, bool discard = false) {
    const MainChatLane lane = laneOf(record.generation());
    // Both calls carry the same five values; only the orchestrator method, and with it the fate of
    // the old branch, differs.
    return discard ? await(orchestrator.realignMainChatLaneAfterDiscard(
                         {.laneDescriptor = lane,
                          .descriptor = d,
                          .expectedState = record,
                          .nextGeneration = next,
                          .verifiedDefaultRevision = verified}))
                   : await(orchestrator.realignMainChatLaneAfterIntegration(
                         {.laneDescriptor = lane,
                          .descriptor = d,
                          .expectedState = record,
                          .nextGeneration = next,
                          .verifiedDefaultRevision = verified}));
  }

  // Looks in the object store, where the worktree's branches live. A ref that does not exist
  // resolves to an empty string.
  bool branchExists(const std::string& ref) const {
    return !revisionOf(d.objectStoreDirectory(), ref).empty();
  }

  // Not const, because a discard test replaces it. It has to be declared before `verified`, so
  // that the lane is built before the server moves on.
  LaneState record;
  std::string verified;
};

TEST_F(MainChatRealignTest, RealignmentRotatesOntoTheNextGenerationAndIsRepeatable) {
  RivuMainChatLaneResult result = realign(gen2());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(result.result().operation(), RivuRepositoryOperation::realignMainChatLane);
  EXPECT_EQ(result.result().revision(), verified);
  EXPECT_EQ(result.result().validationStepKeys(),
            (std::vector<std::string>{"verified_default_revision", "clean_main_lane",
                                      "clean_main_chat_lane", "rotated_delivery_generation"}));
  EXPECT_EQ(result.laneDescriptor().generation().generationId(), "gen2");
  // As with a checkpoint, a completed and recorded rotation does not raise this flag.
  EXPECT_FALSE(result.changed());
  EXPECT_EQ(laneBranch(), gen2().branchRef());
  EXPECT_EQ(laneHead(), verified);
  EXPECT_EQ(result.state()->generation(), gen2());
  EXPECT_EQ(result.state()->updatedAt(), clock.now());
  EXPECT_TRUE(stored()->hasSameRecoveryRecordAs(*result.state()));
  // An integrated generation's branch stays.
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), record.generation().branchRef()),
            record.generation().headRevision());

  // Repeated after the record rotated: it only inspects.
  const std::string before = storedText();
  // The request still expects the gen1 record, but the file already holds gen2. That is taken as
  // done: no validation steps are listed and the file keeps its content.
  RivuMainChatLaneResult again = realign(gen2());
  ASSERT_TRUE(again.succeeded()) << failureOf(again);
  EXPECT_TRUE(again.result().validationStepKeys().empty());
  EXPECT_EQ(again.result().revision(), verified);
  EXPECT_EQ(again.laneDescriptor().generation().generationId(), "gen2");
  EXPECT_EQ(storedText(), before);
}

TEST_F(MainChatRealignTest, RealignmentAcceptsAWorktreeAlreadyOnTheNextBranch) {
  materialize(d);
  // The state left by a stop between switching the branch and writing the record: the worktree is
  // on gen2 while the record still names gen1.
  git(laneDirectory(), {"switch", "--quiet", "-c", "trevix/main-chat/project/gen2", verified});

  RivuMainChatLaneResult result = realign(gen2());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(result.state()->generation().generationId(), "gen2");
}

TEST_F(MainChatRealignTest, RealignmentRefusesUntilEverythingAgrees) {
  const Mirror mirror{"R_1", 1, "https://github.com/o/r/pull/1"};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Generation next;
    std::string failure;
    bool runsCommands;
  };
  const std::string movedOn = "moved on";
  // The first three cases fail on the request alone, so no command runs. The last three need git
  // to notice the lane or the server, hence the flag at the end of each row.
  const Case cases[] = {
      {"next generation has a pull request", [] {},
       generation("gen2", verified, verified, std::nullopt, mirror),
       "main_chat_next_generation_invalid", false},
      {"next generation has another base", [] {}, generation("gen2", initialRevision, verified),
       "main_chat_next_generation_invalid", false},
      {"next generation reuses the branch", [] {}, generation("gen1", verified, verified),
       "main_chat_next_generation_invalid", false},
      {"untracked file in the lane", [&] { writeFile(laneDirectory() / "scratch.txt", "x\n"); },
       gen2(), "main_chat_realign_lane_not_clean", true},
      {"lane moved after verification",
       [&] {
         // A later commit puts HEAD past the recorded head; rotating away now would leave behind
         // work that was not part of what was verified.
         commitIn(laneDirectory(), {{"README.md", "later\n"}}, "later");
       },
       gen2(), "main_chat_realign_head_changed", true},
      {"default branch moved past the verified tip",
       [&] {
         // The server's tip is now one commit past `verified`, so the next generation would start
         // from an outdated default branch.
         commitAndPush("main", {{"later.txt", "x\n"}});
       },
       gen2(), "main_chat_verified_default_revision_mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after the arrangement, because one case moves HEAD itself. The refusal has to keep
    // what it found, not what the fixture built.
    const std::string head = laneHead();
    const std::string before = storedText();

    RivuMainChatLaneResult result = realign(c.next);

    EXPECT_EQ(result.result().failureCode(), c.failure) << failureOf(result);
    EXPECT_EQ(!result.result().commandResults().empty(), c.runsCommands);
    EXPECT_EQ(laneBranch(), record.generation().branchRef());
    EXPECT_EQ(laneHead(), head);
    EXPECT_EQ(storedText(), before);
    EXPECT_FALSE(branchExists(gen2().branchRef()));
    // Undo the arrangement for the next case.
    std::filesystem::remove(laneDirectory() / "scratch.txt");
    git(laneDirectory(), {"reset", "--quiet", "--hard", record.generation().headRevision()});
    git(server(), {"update-ref", "refs/heads/main", verified});
  }
}

TEST_F(MainChatRealignTest, AnExistingNextBranchMustStandAtTheVerifiedRevision) {
  materialize(d);
  // A branch of the right name at the wrong commit, as an earlier attempt might have left it.
  git(d.objectStoreDirectory(), {"branch", "trevix/main-chat/project/gen2", initialRevision});

  RivuMainChatLaneResult elsewhere = realign(gen2());
  EXPECT_EQ(elsewhere.result().failureCode(), "main_chat_next_branch_not_clean_base");
  // The refusal comes before the switch: worktree and record are both still on gen1.
  EXPECT_EQ(laneBranch(), record.generation().branchRef());
  EXPECT_EQ(stored()->generation().generationId(), "gen1");

  // Moves the same branch to the verified commit. Realignment then takes over the existing branch
  // instead of insisting on creating it.
  git(d.objectStoreDirectory(), {"branch", "--force", "trevix/main-chat/project/gen2", verified});
  RivuMainChatLaneResult result = realign(gen2());
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_EQ(laneBranch(), gen2().branchRef());
  EXPECT_EQ(laneHead(), verified);
}

// What counts is the generation. A record of the same next generation is accepted even with
// another time, whereas recovery accepts only an identical record.
TEST_F(MainChatRealignTest, ARotationWrittenMeanwhileCountsAsDone) {
  const Generation next = gen2();
  const LaneState rotatedElsewhere = record.withGeneration(next, clock.now() + kHour);
  // The worktree switches right after this write, so branch and record both end on gen2, written
  // by two different parties.
  racingRunner.before("repository-switch-lane-to-new-branch",
                      [&] { overwriteRecord(rotatedElsewhere); });
  const MainChatLane lane = laneOf(record.generation());

  RivuMainChatLaneResult result =
      await(racing.realignMainChatLaneAfterIntegration({.laneDescriptor = lane,
                                                        .descriptor = d,
                                                        .expectedState = record,
                                                        .nextGeneration = next,
                                                        .verifiedDefaultRevision = verified}));
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  EXPECT_TRUE(result.changed());
  // The other writer's record is returned and kept, including its time one hour ahead.
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(rotatedElsewhere));
  EXPECT_EQ(laneBranch(), next.branchRef());

  // Another generation written meanwhile is a failure on the next lane with that record.
  const LaneState third =
      record.withGeneration(generation("gen3", verified, verified), clock.now() + kHour);
  // Restores the starting point for the second race. The lane has to leave gen2 first, because git
  // refuses to delete a checked-out branch, and the deletion makes the next run create the branch
  // again.
  git(laneDirectory(), {"switch", "--quiet", "trevix/main-chat/project/gen1"});
  git(d.objectStoreDirectory(), {"branch", "--delete", "--force", "trevix/main-chat/project/gen2"});
  overwriteRecord(record);
  racingRunner.before("repository-switch-lane-to-new-branch", [&] { overwriteRecord(third); });
  RivuMainChatLaneResult refused =
      await(racing.realignMainChatLaneAfterIntegration({.laneDescriptor = lane,
                                                        .descriptor = d,
                                                        .expectedState = record,
                                                        .nextGeneration = next,
                                                        .verifiedDefaultRevision = verified}));
  EXPECT_EQ(refused.result().failureCode(), "main_chat_lane_state_changed");
  EXPECT_FALSE(refused.changed());
  // The switch had already happened, so the result describes the gen2 lane, where the worktree now
  // is, together with the gen3 record found on disk.
  EXPECT_EQ(refused.laneDescriptor().generation().generationId(), "gen2");
  ASSERT_TRUE(refused.state());
  EXPECT_TRUE(refused.state()->hasSameRecoveryRecordAs(third));
}

TEST_F(MainChatRealignTest, RealignmentNeedsTheExpectedRecord) {
  const MainChatLane lane = laneOf(record.generation());
  // The record before the lane's checkpoint.
  const LaneState stale = LaneState::fromDescriptor(laneOf(gen1()));
  RivuMainChatLaneResult mismatch = await(
      orchestrator.realignMainChatLaneAfterIntegration({.laneDescriptor = lane,
                                                        .descriptor = d,
                                                        .expectedState = stale,
                                                        .nextGeneration = gen2(),
                                                        .verifiedDefaultRevision = verified}));
  EXPECT_EQ(mismatch.result().failureCode(), "main_chat_realign_generation_mismatch");
  ASSERT_TRUE(mismatch.state());
  // The refusal hands back the record as it is on disk, which the caller can compare with its own.
  EXPECT_TRUE(mismatch.state()->hasSameRecoveryRecordAs(record));

  std::filesystem::remove(lane.stateFilePath());
  RivuMainChatLaneResult missing = realign(gen2());
  EXPECT_EQ(missing.result().failureCode(), "main_chat_realign_state_missing");
  // With no file there is nothing to report, and the caller's expected state is not offered in its
  // place.
  EXPECT_FALSE(missing.state());
  EXPECT_EQ(laneBranch(), record.generation().branchRef());
}

// ---- Discard ----------------------------------------------------------------------------------

TEST_F(MainChatRealignTest, DiscardAbortsAConflictedMergeAndRetiresTheBranch) {
  // A conflicting default-branch merge is left in the lane.
  const std::string conflicting = commitAndPush("main", {{"README.md", "server\n"}});
  // Reassigned so that gen2() and the realign request both use the new server tip; the older value
  // would be refused as outdated.
  verified = conflicting;
  materialize(d);
  // Git exits with 1 when a merge stops on conflicts, and MERGE_HEAD exists for as long as that
  // merge is unfinished.
  EXPECT_EQ(tryGit(laneDirectory(), {"merge", "--no-edit", conflicting}).exitCode, 1);
  ASSERT_FALSE(revisionOf(laneDirectory(), "MERGE_HEAD").empty());

  RivuMainChatLaneResult result = realign(gen2(), true);
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  const std::vector<std::string>& keys = result.result().validationStepKeys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "retired_discarded_generation_branch");
  // One more than the four steps of a realignment after integration; the retirement comes last,
  // once the lane no longer stands on the old branch.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(laneBranch(), gen2().branchRef());
  EXPECT_EQ(laneHead(), verified);
  EXPECT_TRUE(git(laneDirectory(), {"status", "--porcelain"}).empty());
  // The opposite of integration, where the old branch remains.
  EXPECT_FALSE(branchExists(record.generation().branchRef()));
  EXPECT_EQ(stored()->generation().generationId(), "gen2");
  // The trail names the merge abort too.
  bool aborted = false;
  for (const RivuPlatformCommandResult& command : result.result().commandResults()) {
    aborted = aborted || command.command.label() == "repository-abort-source-lane-merge";
  }
  EXPECT_TRUE(aborted);

  // Repeated: the record rotated, the branch is gone, nothing else happens.
  RivuMainChatLaneResult again = realign(gen2(), true);
  ASSERT_TRUE(again.succeeded()) << failureOf(again);
  EXPECT_EQ(again.result().validationStepKeys(),
            std::vector<std::string>{"retired_discarded_generation_branch"});
}

TEST_F(MainChatRealignTest, DiscardLeavesAConflictOutsideItsAuthorityAlone) {
  const std::string conflicting = commitAndPush("main", {{"README.md", "server\n"}});
  verified = conflicting;
  materialize(d);
  EXPECT_EQ(tryGit(laneDirectory(), {"merge", "--no-edit", conflicting}).exitCode, 1);
  // The record authorises the discard of another head than the one the lane stands on.
  const Generation g = record.generation();
  clock.advance(std::chrono::seconds(1));
  // The record now names the first commit, while the lane's HEAD is still the "main chat" commit.
  // The unfinished merge thus sits on a head that this record does not cover.
  record = writeRecord(g.recordCheckpoint(g.baseRevision(), "cp-0", clock.now(), initialRevision),
                       record);

  RivuMainChatLaneResult result = realign(gen2(), true);
  EXPECT_EQ(result.result().failureCode(), "main_chat_discard_merge_identity_mismatch");
  ASSERT_TRUE(result.state());
  EXPECT_TRUE(result.state()->hasSameRecoveryRecordAs(record));
  // The merge is still in progress: aborting it would throw away conflict work on a head nobody
  // agreed to discard.
  EXPECT_FALSE(revisionOf(laneDirectory(), "MERGE_HEAD").empty());
  EXPECT_EQ(laneBranch(), g.branchRef());
  EXPECT_TRUE(branchExists(g.branchRef()));
}

TEST_F(MainChatRealignTest, DiscardKeepsABranchThatMovedOn) {
  // The rotation completed before a crash; then the discarded branch moved.
  RivuMainChatLaneResult realigned = realign(gen2());
  ASSERT_TRUE(realigned.succeeded()) << failureOf(realigned);
  // Possible without disturbing the worktree, which is on gen2 by now. The branch no longer points
  // at the head the record agreed to discard.
  git(d.objectStoreDirectory(), {"update-ref", record.generation().branchRef(), verified});

  RivuMainChatLaneResult result = realign(gen2(), true);
  EXPECT_EQ(result.result().failureCode(), "main_chat_discard_branch_revision_mismatch");
  // The rotation itself stands, so the failure is reported on gen2 with the gen2 record; only the
  // deletion of the branch is withheld.
  EXPECT_EQ(result.laneDescriptor().generation().generationId(), "gen2");
  ASSERT_TRUE(result.state());
  EXPECT_EQ(result.state()->generation().generationId(), "gen2");
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), record.generation().branchRef()), verified);
}

TEST_F(MainChatRealignTest, DiscardNeverRetiresTheDefaultBranch) {
  // A lane descriptor that names the default branch as its generation's branch.
  Generation forgedGeneration({
      .generationId = "gen1",
      .branchRef = "refs/heads/main",
      .baseRevision = initialRevision,
      .headRevision = initialRevision,
      .createdAt = clock.now() - kHour,
      .updatedAt = clock.now() - kHour,
  });
  const MainChatLane real = laneOf(record.generation());
  // State paths are taken from the real lane, so the forged record lands in the file that stored()
  // reads. The source directory is a different one, away from the worktree the fixture made.
  const MainChatLane forged({
      .workspaceId = real.workspaceId(),
      .repositoryId = real.repositoryId(),
      .projectId = real.projectId(),
      .laneId = real.laneId(),
      .stateRootDirectory = real.stateRootDirectory(),
      .stateDirectory = real.stateDirectory(),
      .stateFilePath = real.stateFilePath(),
      .lane = RivuRepositoryLaneDescriptor({
          .id = "lane",
          .kind = RivuRepositoryLaneKind::mainChat,
          .sourceDirectory =
              (std::filesystem::path(d.mainChatLaneRootDirectory()) / "other").string(),
          .revisionRef = "refs/heads/main",
          .projectId = "project",
          .deliveryGenerationId = "gen1",
      }),
      .generation = forgedGeneration,
  });
  // The store is to create the forged record, so the one written by the fixture has to go first.
  std::filesystem::remove(real.stateFilePath());
  // Expected state and file agree on the forged branch, so comparing the records cannot stop the
  // discard. The refusal has to come from the branch name itself.
  const LaneState forgedState = LaneState::fromDescriptor(forged);
  await(store.create(forged, forgedState));
  materialize(d);
  const std::string serverMain = revisionOf(server(), "refs/heads/main");

  RivuMainChatLaneResult result =
      await(orchestrator.realignMainChatLaneAfterDiscard({.laneDescriptor = forged,
                                                          .descriptor = d,
                                                          .expectedState = forgedState,
                                                          .nextGeneration = gen2(),
                                                          .verifiedDefaultRevision = verified}));
  EXPECT_EQ(result.result().failureCode(), "main_chat_discard_default_branch_forbidden");
  EXPECT_EQ(result.result().failureMessage(),
            "The managed default branch can never be retired by Main Chat discard.");
  ASSERT_TRUE(result.state());
  EXPECT_EQ(result.state()->generation().branchRef(), "refs/heads/main");
  // Checked on the server as well as in the record, and gen2 must not exist either: the refusal
  // comes before any part of the rotation.
  EXPECT_EQ(revisionOf(server(), "refs/heads/main"), serverMain);
  EXPECT_EQ(stored()->generation().branchRef(), "refs/heads/main");
  EXPECT_FALSE(branchExists(gen2().branchRef()));
}

TEST_F(MainChatRealignTest, DiscardOfAnAlreadyDeletedBranchStillRealigns) {
  materialize(d);
  // Detached first, since update-ref would delete the ref even while it is checked out and leave
  // HEAD naming a branch without a commit.
  git(laneDirectory(), {"switch", "--quiet", "--detach"});
  git(d.objectStoreDirectory(), {"update-ref", "-d", record.generation().branchRef()});
  // The worktree is now on gen2 and the old branch is gone, while the record still says gen1; only
  // writing the record remains.
  git(laneDirectory(), {"switch", "--quiet", "-c", "trevix/main-chat/project/gen2", verified});

  RivuMainChatLaneResult result = realign(gen2(), true);
  ASSERT_TRUE(result.succeeded()) << failureOf(result);
  // Retirement counts as done when the branch is already absent, and the loop below confirms that
  // no delete command was issued for it.
  EXPECT_EQ(result.result().validationStepKeys().back(), "retired_discarded_generation_branch");
  EXPECT_EQ(result.state()->generation().generationId(), "gen2");
  for (const RivuPlatformCommandResult& command : result.result().commandResults()) {
    EXPECT_FALSE(command.command.label().starts_with("repository-delete-"));
  }
}

}  // namespace
}  // namespace trevix::test
