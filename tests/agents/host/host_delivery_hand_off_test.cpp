// A self-update hand-off of the host coordinator over scripted schedulers: one hand-off at a
// time, the drain in its order, the update supervisor's stand-in started from the delivered lane,
// and every failure before the replacement putting the holds and the queue pause back as they
// were.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/agent_host_coordinator_fixture.h"
#include "agents/host/foundation_host_delivery.h"
#include "agents/host/host_delivery_drain.h"
#include "base/async/timeout.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace host_delivery_hand_off_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The scripted drain knows this run alone, so a test that needs a run without an owner, or a job
// of some other run, uses "run-9".
constexpr const char* kRun = "run-7";
// Goes both into the default job and into the request, so the two agree unless a case changes a
// field.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// The schedulers as the hand-off sees them: one delivering run, holds, claims in flight and the
// steps asked of them, in order.
class ScriptedDrain final : public HostDeliveryDrain {
 public:
  // The read is counted before the id is compared, so refused lookups count too; ownerReads
  // therefore tells how many deliveries got as far as asking for their owner.
  std::optional<DeliveringRun> deliveringRun(const std::string& runId) override {
    ++ownerReads;
    if (runId != kRun) return std::nullopt;
    return run;
  }
  // Stands for a run that still exists but whose lease was lost: deliveringRun goes on answering,
  // and only this check throws.
  void assertDeliveryAuthority(const std::string&) override {
    if (leaseLost) throw PlatformStateError("The fenced run lease is no longer valid.");
  }
  Holds holds() const override { return current; }
  // Counts calls, not differences. A hand-off that set the holds and then put them back would
  // leave `current` unchanged but still show up in holdChanges.
  void setHolds(Holds holds) override {
    current = holds;
    ++holdChanges;
  }
  bool claimsInFlight() const override { return claiming; }
  // None of the scripted steps waits for anything, so `steps` holds the order in which the
  // coordinator asked for them.
  QCoro::Task<void> preserveOtherRuns(std::string deliveringRunId) override {
    steps.push_back("preserve all but " + deliveringRunId);
    co_return;
  }
  QCoro::Task<void> checkpointMainChat() override {
    steps.push_back("checkpoint Main Chat");
    co_return;
  }
  bool conversationClaimInFlight() const override { return conversationClaiming; }
  QCoro::Task<void> releaseConversationTurn() override {
    steps.push_back("release the conversation turn");
    co_return;
  }

  DeliveringRun run;
  // Deliberately mixed: a hand-off sets both holds, and a restore that cleared both or left both
  // set would not get back to this state.
  Holds current{.runs = false, .mainChat = true};
  bool leaseLost = false;
  // While true, the hand-off waits before its first step.
  bool claiming = false;
  // While true, the hand-off waits after the Main Chat checkpoint and does not ask for the
  // conversation turn to be released.
  bool conversationClaiming = false;
  int ownerReads = 0;
  int holdChanges = 0;
  std::vector<std::string> steps;
};

class HostUpdateHandOffTest : public AgentHostCoordinatorTest {
 protected:
  // The run and the drain are set before the base SetUp, and the coordinator is used only after
  // it. Without an interpreter the skip returns here and the test body does not run.
  void SetUp() override {
    if (std::string(TREVIX_TEST_PYTHON).empty()) GTEST_SKIP() << "No Python interpreter here.";
    drain->run = HostDeliveryDrain::DeliveringRun{.cacheRoot = temp.path() / "lane-cache",
                                                  .laneCheckout = temp.path() / "lane"};
    deliveryDrain = drain;
    AgentHostCoordinatorTest::SetUp();
    runTask(coordinator->setQueueClaimingPaused(false));  // switching hosting off paused it
    fs::create_directories(jobsFolder());
    fs::create_directories(temp.path() / "lane" / "scripts");
    fs::copy_file(TREVIX_SUPERVISOR_STAND_IN,
                  temp.path() / "lane" / "scripts" / "deliver_macos_host.py");
    environment.set(FoundationHostDelivery::kInterpreterVariable, TREVIX_TEST_PYTHON);
  }

  // Lies below the cacheRoot given to the drain in SetUp, and the two must stay in step: a result
  // path outside this folder is refused with kResultOutsideJobs.
  fs::path jobsFolder() const {
    return temp.path() / "lane-cache" / "delivery" / "macos-host" / "jobs";
  }
  // The job of the delivering run, its supervisor's answer scripted; `changes` replace fields.
  std::string writeJob(Value standIn, const Value& changes = Value::object()) {
    // The log of calls lies outside the jobs folder and is not cleared between jobs, so
    // supervisorCalls counts over the whole test.
    standIn["callsPath"] = (temp.path() / "supervisor-calls.jsonl").string();
    Value job{{"runId", kRun},
              {"revision", kRevision},
              {"sourceDirectory", (temp.path() / "lane").string()},
              {"resultPath", (jobsFolder() / "result.json").string()},
              {"standIn", std::move(standIn)}};
    // Applied last and field by field: a changed field replaces the default as a whole and is not
    // merged into it.
    for (const auto& [key, value] : changes.items()) job[key] = value;
    // Removes the answer to an earlier job. A test that waits for result.json to appear would
    // otherwise be satisfied by the old one.
    fs::remove(jobsFolder() / "result.json");
    const fs::path path = jobsFolder() / "job.json";
    writeFile(path, toJson(job));
    return path.string();
  }
  // Reads one JSON value per line. If no supervisor ever ran, the file does not exist, the first
  // getline fails and the list is empty.
  std::vector<Value> supervisorCalls() const {
    std::vector<Value> calls;
    std::ifstream lines(temp.path() / "supervisor-calls.jsonl");
    for (std::string line; std::getline(lines, line);) calls.push_back(parseJson(line));
    return calls;
  }
  // Asks for kRun and kRevision whatever the job says, which is how a job with a changed runId
  // becomes a mismatch.
  Future<> deliver(const std::string& jobPath) {
    return coordinator->performHostDelivery(jobPath, kRun, kRevision);
  }
  // Runs the hand-off to its end; the supervisor is a real process.
  void finish(const Future<>& handOff) {
    // The limit is real time, because the test clock has no hold over the process. An error is
    // then expected in every case, since each hand-off finished here is one that fails.
    ASSERT_TRUE(spinUntil([&] { return handOff.isDone(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(handOff.hasError());
  }
  // As before the hand-off: the holds, the pause and no delivering run.
  void expectRestored(HostDeliveryDrain::Holds holds, bool paused) {
    EXPECT_EQ(drain->current, holds);
    EXPECT_EQ(coordinator->isQueueClaimingPaused(), paused);
    EXPECT_FALSE(coordinator->deliveringRunId());
  }

  // The coordinator gets this same object through deliveryDrain, so a field changed in a test
  // takes effect in a hand-off that is already running.
  std::shared_ptr<ScriptedDrain> drain = std::make_shared<ScriptedDrain>();
};

// Rethrows the stored exception so that the matcher can inspect it. The wildcard leaves the first
// argument open and the message alone decides.
void expectFailure(const Future<>& handOff, const std::string& message) {
  EXPECT_THAT([&] { std::rethrow_exception(handOff.error()); }, ThrowsCode(::testing::_, message));
}

TEST_F(HostUpdateHandOffTest, ASecondDeliveryDuringTheFirstJoinsItAndStartsNothing) {
  drain->claiming = true;  // a ticket claim is still in flight
  const std::string jobPath = writeJob(Value{{"exitCode", 1}, {"stderr", "Busy."}});
  const Future<> first = deliver(jobPath);
  // Path, run and revision all differ from the first call and would not pass on their own. They
  // are not looked at, because the call returns the future of the running hand-off.
  const Future<> second = coordinator->performHostDelivery("elsewhere.json", "run-9", "other");
  EXPECT_TRUE(first == second);
  EXPECT_EQ(drain->ownerReads, 1);
  // The hold on runs is already set while the claim is in flight, yet no step has been asked:
  // holding comes first, draining only after the claim has ended.
  EXPECT_EQ(drain->current, (HostDeliveryDrain::Holds{.runs = true, .mainChat = true}));
  EXPECT_FALSE(first.isDone());
  EXPECT_THAT(drain->steps, IsEmpty());

  drain->claiming = false;
  // The hand-off looks at the claim again after one poll interval, so a single advance is enough
  // to let it go on.
  advance(AgentHostCoordinator::kDeliveryPoll);
  finish(first);
  EXPECT_THAT(drain->steps, ElementsAre("preserve all but run-7", "checkpoint Main Chat",
                                        "release the conversation turn"));
  EXPECT_EQ(supervisorCalls().size(), 1u);
  // The message joins a fixed prefix and the supervisor's stderr, "Busy.", and the joined delivery
  // fails with the same error as the first.
  expectFailure(second, "Could not hand the update to the Mac supervisor: Busy.");
  expectRestored({.runs = false, .mainChat = true}, false);

  // Once it ended, the next delivery is a hand-off of its own.
  const Future<> third = deliver(jobPath);
  EXPECT_FALSE(third == first);
  finish(third);
  EXPECT_EQ(drain->ownerReads, 2);
}

TEST_F(HostUpdateHandOffTest, AConversationClaimPastThirtySecondsRestoresTheHostForALaterRetry) {
  drain->conversationClaiming = true;
  const std::string jobPath = writeJob(Value{{"result", {{"verified", true}}}});
  const Future<> handOff = deliver(jobPath);
  // The clock is moved only once the queue is paused, so that the polls counted below fall within
  // the hand-off and not before it.
  ASSERT_TRUE(spinUntil([&] { return coordinator->isQueueClaimingPaused(); }));
  // Dividing two durations gives a plain count. With n polls in the deadline, the loop advances n
  // - 1 times and the hand-off must still be waiting; the advance after it reaches the deadline.
  const int polls = static_cast<int>(AgentHostCoordinator::kConversationClaimDeadline /
                                     AgentHostCoordinator::kDeliveryPoll);
  for (int poll = 1; poll < polls; ++poll) {
    advance(AgentHostCoordinator::kDeliveryPoll);
    // Lets the hand-off take up each poll before the clock moves again.
    flushEvents();
  }
  EXPECT_FALSE(handOff.isDone());
  advance(AgentHostCoordinator::kDeliveryPoll);
  finish(handOff);
  // Checks the type as well as the message, which expectFailure does not do.
  EXPECT_THAT(
      [&] { std::rethrow_exception(handOff.error()); },
      ThrowsCode<TimedOut>(::testing::_, std::string(AgentHostCoordinator::kChatStillAccepting)));
  // The release step is missing because the deadline struck while waiting for the claim that
  // precedes it, and so no supervisor was started either.
  EXPECT_THAT(drain->steps, ElementsAre("preserve all but run-7", "checkpoint Main Chat"));
  EXPECT_THAT(supervisorCalls(), IsEmpty());
  expectRestored({.runs = false, .mainChat = true}, false);

  // The retry gets through: the supervisor verifies, and this host waits to be replaced with
  // everything held, until the supervisor reports that it rolled the update back.
  drain->conversationClaiming = false;
  drain->steps.clear();
  const Future<> retry = deliver(jobPath);
  ASSERT_TRUE(spinUntil([&] { return fs::exists(jobsFolder() / "result.json"); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(coordinator->deliveringRunId(), kRun);
  EXPECT_EQ(drain->current, (HostDeliveryDrain::Holds{.runs = true, .mainChat = true}));
  EXPECT_TRUE(coordinator->isQueueClaimingPaused());
  EXPECT_THAT(drain->steps, ElementsAre("preserve all but run-7", "checkpoint Main Chat",
                                        "release the conversation turn"));
  // Well inside the supervisor's own time limit, however long it takes to exit.
  for (int poll = 0; poll < 20 && !retry.isDone(); ++poll) {
    advance(FoundationHostDelivery::kResultPoll);
    spinUntil([&] { return retry.isDone(); }, std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(retry.isDone());
  // Overwrites the verified answer. The hand-off keeps reading the file after a verified result,
  // so the next poll finds the rollback and its error.
  writeFile(
      jobsFolder() / "result.json",
      toJson(Value{{"verified", false}, {"error", "The supervisor rolled the update back."}}));
  advance(FoundationHostDelivery::kResultPoll);
  finish(retry);
  expectFailure(retry, "The supervisor rolled the update back.");
  // One call for two hand-offs, since the one that timed out never reached the supervisor.
  EXPECT_EQ(supervisorCalls().size(), 1u);
  expectRestored({.runs = false, .mainChat = true}, false);
}

TEST_F(HostUpdateHandOffTest, EveryFailureOfTheSupervisorPutsTheHoldsAndThePauseBack) {
  struct Case {
    const char* name;
    Value standIn;
    std::string message;
    bool pausedBefore;  // a pause set before the hand-off outlives it
  };
  // In the first case stderr ends in a newline and the expected message does not, so the text is
  // trimmed. A result without an error of its own falls back to kUpdateNotVerified.
  const std::vector<Case> cases = {
      {"refused", Value{{"exitCode", 2}, {"stderr", "No space left on the volume.\n"}},
       "Could not hand the update to the Mac supervisor: No space left on the volume.", false},
      {"not verified", Value{{"result", {{"verified", false}}}},
       FoundationHostDelivery::kUpdateNotVerified, true},
      {"not verified, with its error",
       Value{{"result", {{"verified", false}, {"error", "The update was rolled back."}}}},
       "The update was rolled back.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the pause that the second case leaves in place does not reach the
    // third.
    runTask(coordinator->setQueueClaimingPaused(c.pausedBefore));
    const Future<> handOff = deliver(writeJob(c.standIn));
    finish(handOff);
    expectFailure(handOff, c.message);
    expectRestored({.runs = false, .mainChat = true}, c.pausedBefore);
  }
  EXPECT_EQ(supervisorCalls().size(), cases.size());
}

TEST_F(HostUpdateHandOffTest, AJobThisHostWillNotHandOverLeavesEveryHoldPauseAndRunAsItWas) {
  fs::create_directories(temp.path() / "elsewhere" / "scripts");
  // By its spelling lane/linked-out is inside the lane, but it resolves to the folder next to it.
  // A comparison of path prefixes alone would accept it, and lane/../elsewhere as well.
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "lane" / "linked-out");
  struct Case {
    const char* name;
    Value changes;
    // Nullopt keeps the working interpreter, while an empty string is a value of its own and
    // stands for no interpreter.
    std::optional<std::string> interpreter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a source that climbs out with ..",
       Value{{"sourceDirectory", (temp.path() / "lane" / ".." / "elsewhere").string()}},
       std::nullopt, FoundationHostDelivery::kSourceOutsideLane},
      {"a source linked out of the lane",
       Value{{"sourceDirectory", (temp.path() / "lane" / "linked-out").string()}}, std::nullopt,
       FoundationHostDelivery::kSourceOutsideLane},
      {"a result elsewhere", Value{{"resultPath", (temp.path() / "result.json").string()}},
       std::nullopt, FoundationHostDelivery::kResultOutsideJobs},
      {"a relative interpreter", Value::object(), "python3",
       FoundationHostDelivery::kToolchainNotExecutable},
      {"no interpreter", Value::object(), "", FoundationHostDelivery::kToolchainUnavailable},
      {"another run's job", Value{{"runId", "run-9"}}, std::nullopt,
       FoundationHostDelivery::kJobMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written on every round, so that a bad interpreter from one case does not decide the next.
    environment.set(FoundationHostDelivery::kInterpreterVariable,
                    c.interpreter.value_or(TREVIX_TEST_PYTHON));
    const Future<> handOff = deliver(writeJob(Value::object(), c.changes));
    finish(handOff);
    expectFailure(handOff, c.message);
  }
  // Refused before anything was paused: no hold set, no run touched, no process started.
  EXPECT_EQ(drain->holdChanges, 0);
  EXPECT_THAT(drain->steps, IsEmpty());
  EXPECT_THAT(supervisorCalls(), IsEmpty());
  expectRestored({.runs = false, .mainChat = true}, false);

  // No owner, or an owner that lost its lease, is refused before the job is even read.
  const std::string jobPath = writeJob(Value::object());
  const Future<> unowned = coordinator->performHostDelivery(jobPath, "run-9", kRevision);
  finish(unowned);
  expectFailure(unowned, std::string(AgentHostCoordinator::kNoDeliveryOwner));
  // Stays set for the rest of the test, so this case has to come last. The drain's own message
  // reaches the caller unchanged.
  drain->leaseLost = true;
  const Future<> fenced = deliver(jobPath);
  finish(fenced);
  expectFailure(fenced, "The fenced run lease is no longer valid.");
  EXPECT_EQ(drain->holdChanges, 0);
}

// SetUp leaves the queue running, so the first resume changes nothing and the count stays 0. Of
// the two pauses only the first is a change, giving 1, and the final resume makes it 2.
TEST_F(HostUpdateHandOffTest, ResumingAQueueThatIsNotPausedResumesAndNotifiesNothing) {
  int notifications = 0;
  coordinator->addListener([&notifications] { ++notifications; });
  runTask(coordinator->setQueueClaimingPaused(false));
  EXPECT_EQ(notifications, 0);
  runTask(coordinator->setQueueClaimingPaused(true));
  runTask(coordinator->setQueueClaimingPaused(true));
  EXPECT_EQ(notifications, 1);
  runTask(coordinator->setQueueClaimingPaused(false));
  EXPECT_EQ(notifications, 2);
  EXPECT_FALSE(coordinator->isQueueClaimingPaused());
}

}  // namespace host_delivery_hand_off_test
}  // namespace trevix::test
