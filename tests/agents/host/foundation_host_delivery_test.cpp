/*
 * Checks how a Mac host update is delivered: the job file is read and checked, the supervisor
 * script is launched, its result is awaited, and the newly started host proves its readiness with
 * a file beside the job. Temporary folders play the delivery cache, the lane and places outside
 * both, so path rules are tried on real links and folders. The supervisor tests run a scripted
 * Python program that logs its calls. The last group hands active runs off before the update,
 * using the run control fixture. Waits follow a manual clock, so a test has to advance it for a
 * poll or retry to happen.
 */
#include "agents/host/foundation_host_delivery.h"

#include "agents/runs/run_control_fixture.h"
#include "backend/api/callable_error.h"
#include "base/files.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_host_delivery_test {

namespace fs = std::filesystem;
using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using test::TempDir;
using test::ThrowsCode;
using test::writeFile;

// Two well-formed revisions of 40 hex digits. Jobs and the fixture's delivery use the first, and
// the cases of a mismatch use the second.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Keeps the order of listFolder(), which the ElementsAre checks rely on. A folder that does not
// exist gives an empty list instead of an error.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const FolderEntry& entry : listFolder(folder)) names.push_back(entry.name);
  return names;
}

// A delivery cache with its jobs folder, and the job file of "run-1".
class HostDeliveryFilesTest : public test::ManualClockTest {
 protected:
  fs::path jobsFolder() const { return cache.path() / "macos-host" / "jobs"; }
  fs::path writeJob(const fs::path& path, const Value& job) {
    writeFile(path, toJson(job));
    return path;
  }
  // Overrides replace single keys. A null override keeps the key with a null value, which is how
  // the tests state that a path is not given.
  Value job(const Value& changes = Value::object()) const {
    Value map{{"runId", "run-1"},
              {"revision", kRevision},
              {"sourceDirectory", "/src"},
              {"resultPath", (jobsFolder() / "result.json").string()},
              {"readinessPath", (jobsFolder() / "ready.json").string()},
              {"nonce", "nonce-7"}};
    for (const auto& [key, value] : changes.items()) map[key] = value;
    return map;
  }
  // Publishes readiness as a host launched for `jobPath` would.
  QCoro::Task<void> publishFor(const fs::path& jobPath, std::string revision = kRevision) {
    // Set before the call because the host learns of its job from this variable alone; no path is
    // passed to publishReadiness().
    environment.set(FoundationHostDelivery::kJobPathVariable, jobPath.string());
    const auto delivery = std::make_shared<FoundationHostDelivery>(clock, std::move(revision));
    // The identity is a temporary that ends with this statement, so the task must not read it by
    // reference once it is awaited below. The local `delivery` stays in this coroutine's frame
    // until the work is done.
    QCoro::Task<void> publishing =
        delivery->publishReadiness(RivuHostLaunchIdentity("install-1", "session-1", "proof"));
    co_await std::move(publishing);
  }

  test::ScopedEnvironment environment;
  TempDir cache;
  TempDir elsewhere;
  FoundationHostDelivery delivery{clock, kRevision};
};

TEST_F(HostDeliveryFilesTest, TheJobIsReadOnlyFromInsideItsDeliveryCacheOnceLinksAreResolved) {
  const fs::path inside = writeJob(jobsFolder() / "job-1.json", job());
  // Holds the same content as the job inside, so its place is the one thing that can get it
  // refused.
  const fs::path outside = writeJob(elsewhere / "job-9.json", job());
  fs::create_symlink(inside, elsewhere / "into-the-jobs.json");
  fs::create_symlink(outside, jobsFolder() / "out-of-the-jobs.json");
  fs::create_symlink(jobsFolder(), elsewhere / "jobs-alias");

  struct Case {
    const char* name;
    fs::path jobPath;
    const char* code;  // empty: read
  };
  // What counts is where a path ends after links are resolved, not how it is spelled. The path
  // with ".." goes from jobs up to macos-host, to the cache and to the parent of the temporary
  // folders, and then down into `elsewhere`, so it relies on both temporary folders sharing a
  // parent.
  const std::vector<Case> cases = {
      {"a job in the folder", inside, ""},
      {"a link from elsewhere into the folder", elsewhere / "into-the-jobs.json", ""},
      {"the folder reached through a link", elsewhere / "jobs-alias" / "job-1.json", ""},
      {"a link in the folder pointing out of it", jobsFolder() / "out-of-the-jobs.json",
       "invalid_state"},
      {"a path that climbs out with ..",
       jobsFolder() / ".." / ".." / ".." / elsewhere.path().filename() / "job-9.json",
       "invalid_state"},
      {"the jobs folder itself", jobsFolder(), "invalid_state"},
      {"a missing job", jobsFolder() / "job-2.json", "path_resolve_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QCoro::Task<Value> reading = delivery.readJob(cache.path(), c.jobPath, kRevision, "run-1");
    if (std::string(c.code).empty()) {
      EXPECT_EQ(runTask(std::move(reading)), job());
    } else if (std::string(c.code) == "invalid_state") {
      EXPECT_THAT(std::move(reading),
                  FailsWithCode("invalid_state", FoundationHostDelivery::kJobOutsideCache));
    } else {
      // A job that does not exist fails while its path is being resolved, before its place can be
      // judged, hence the different code.
      EXPECT_THAT(std::move(reading), FailsWithCode(c.code));
    }
  }
}

TEST_F(HostDeliveryFilesTest, TheJobMustNameTheDeliveringRunAndRevisionAndBeAJsonObject) {
  struct Case {
    const char* name;
    std::string content;
    const char* code;
    // Null where only the code is compared, as with text that does not parse.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"another revision", toJson(job(Value{{"revision", kOtherRevision}})), "invalid_state",
       FoundationHostDelivery::kJobMismatch},
      {"another run", toJson(job(Value{{"runId", "run-2"}})), "invalid_state",
       FoundationHostDelivery::kJobMismatch},
      {"a revision that is not text", toJson(job(Value{{"revision", 7}})), "invalid_state",
       FoundationHostDelivery::kJobMismatch},
      {"a list", "[1, 2]", "invalid_json", "The Mac update job is not a JSON object."},
      {"not JSON", "{\"runId\": ", "invalid_json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file lies in the jobs folder in every case, so the place check passes and the content
    // decides.
    writeFile(jobsFolder() / "job.json", c.content);
    QCoro::Task<Value> reading =
        delivery.readJob(cache.path(), jobsFolder() / "job.json", kRevision, "run-1");
    if (c.message) {
      EXPECT_THAT(std::move(reading), FailsWithCode(c.code, c.message));
    } else {
      EXPECT_THAT(std::move(reading), FailsWithCode(c.code));
    }
  }
}

TEST_F(HostDeliveryFilesTest, AnOrdinaryLaunchWritesNoReadinessFile) {
  writeJob(jobsFolder() / "job-1.json", job());
  // An unset variable and, below, an empty one both mean that no delivery started this host. The
  // fixture's `delivery` is called directly because publishFor() would set the variable.
  environment.unset(FoundationHostDelivery::kJobPathVariable);
  runTask(delivery.publishReadiness(RivuHostLaunchIdentity("install-1", "session-1", "proof")));
  environment.set(FoundationHostDelivery::kJobPathVariable, "");
  runTask(delivery.publishReadiness(RivuHostLaunchIdentity("install-1", "session-1", "proof")));
  EXPECT_THAT(namesIn(jobsFolder()), ::testing::ElementsAre("job-1.json"));
}

TEST_F(HostDeliveryFilesTest, TheReadinessFileReplacesAnyOldOneWholeAndLeavesNothingBeside) {
  const fs::path jobPath = writeJob(jobsFolder() / "job-1.json", job());
  writeFile(jobsFolder() / "ready.json", "an older launch's proof");
  runTask(publishFor(jobPath));

  const std::string written = readRegularFile(jobsFolder() / "ready.json");
  // The exact text pins the order of the fields. The pid is that of this test process, which is
  // the one publishing.
  EXPECT_EQ(written, "{\"revision\":\"" + std::string(kRevision) +
                         "\",\"nonce\":\"nonce-7\",\"pid\":" + std::to_string(::getpid()) +
                         ",\"installId\":\"install-1\",\"sessionId\":\"session-1\",\"readyAt\":\"" +
                         clock.now().toIso8601() + "\"}");
  // Also shows that no temporary file is left behind by the replacement.
  EXPECT_THAT(namesIn(jobsFolder()), ::testing::ElementsAre("job-1.json", "ready.json"));

  // A later registration of the same launch writes it again, with its own time.
  clock.advance(std::chrono::seconds(3));
  runTask(publishFor(jobPath));
  // The manual clock stands still between writing and reading, so the time can be compared
  // exactly; the old file would still carry a time three seconds earlier.
  EXPECT_EQ(parseJson(readRegularFile(jobsFolder() / "ready.json")).value("readyAt", ""),
            clock.now().toIso8601());
}

TEST_F(HostDeliveryFilesTest, AHostOfAnotherBuildOrAnInvalidIdentityWritesNothing) {
  struct Case {
    const char* name;
    Value changes;
    std::string revision;
    const char* message;
  };
  // In the first case the job keeps kRevision while the host is built with kOtherRevision. In the
  // second both sides are empty and so would compare equal, which is why an empty revision needs a
  // refusal of its own.
  const std::vector<Case> cases = {
      {"another build", Value::object(), kOtherRevision, FoundationHostDelivery::kBinaryMismatch},
      // A build that does not know its revision proves nothing, even for a job without one.
      {"an unknown build", Value{{"revision", ""}}, "", FoundationHostDelivery::kBinaryMismatch},
      {"an empty nonce", Value{{"nonce", ""}}, kRevision,
       FoundationHostDelivery::kInvalidReadinessIdentity},
      {"a nonce that is not text", Value{{"nonce", 7}}, kRevision,
       FoundationHostDelivery::kInvalidReadinessIdentity},
      {"no readiness path", Value{{"readinessPath", nullptr}}, kRevision,
       FoundationHostDelivery::kInvalidReadinessIdentity},
      {"a readiness path that is a list", Value{{"readinessPath", Value::array()}}, kRevision,
       FoundationHostDelivery::kInvalidReadinessIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path jobPath = writeJob(jobsFolder() / "job-1.json", job(c.changes));
    EXPECT_THAT(publishFor(jobPath, c.revision), FailsWithCode("invalid_state", c.message));
    // No ready.json appears after a refusal, not even an empty one, so a reader cannot mistake its
    // presence for a proof.
    EXPECT_THAT(namesIn(jobsFolder()), ::testing::ElementsAre("job-1.json"));
  }
}

TEST_F(HostDeliveryFilesTest, TheReadinessFileIsWrittenOnlyInsideTheJobsOwnFolder) {
  fs::create_directories(elsewhere / "target");
  fs::create_directories(jobsFolder());
  // A folder that looks local to the jobs folder but leads out of it, so a comparison of path text
  // alone would accept what lies below it.
  fs::create_symlink(elsewhere / "target", jobsFolder() / "linked");
  fs::create_symlink(jobsFolder(), elsewhere / "jobs-alias");
  struct Case {
    const char* name;
    std::string readinessPath;
    fs::path expected;  // empty: refused
  };
  // Relative paths start at the job's own folder: "ready/launch-2.json" ends in jobs/ready, which
  // is created for it, while "../ready.json" ends in macos-host and is refused.
  // "jobs/new/../../ready.json" ends in macos-host as well, although `new` does not exist and the
  // path cannot simply be resolved on disk.
  const std::vector<Case> cases = {
      {"a relative path below the job", "ready/launch-2.json",
       jobsFolder() / "ready" / "launch-2.json"},
      {"the job's folder named through a link", (elsewhere / "jobs-alias" / "a.json").string(),
       jobsFolder() / "a.json"},
      {"a relative path that climbs out", "../ready.json", {}},
      {"an absolute path elsewhere", (elsewhere / "ready.json").string(), {}},
      {"a path that climbs out through missing folders",
       (jobsFolder() / "new" / ".." / ".." / "ready.json").string(),
       {}},
      {"a folder in the job's folder that links out",
       (jobsFolder() / "linked" / "r.json").string(),
       {}},
      {"missing folders below a link that leads out",
       (jobsFolder() / "linked" / "deeper" / "r.json").string(),
       {}},
      {"the job's folder itself", jobsFolder().string() + "/..", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path jobPath =
        writeJob(jobsFolder() / "job-1.json", job(Value{{"readinessPath", c.readinessPath}}));
    if (c.expected.empty()) {
      EXPECT_THAT(publishFor(jobPath), FailsWithCode("invalid_state"));
    } else {
      runTask(publishFor(jobPath));
      // The job is read back through the expected path, so this fails if the file was written to
      // some other place.
      EXPECT_EQ(parseJson(readRegularFile(c.expected)).value("nonce", ""), "nonce-7");
    }
  }
  // The refused cases must not leave folders behind either. "linked/deeper" would show up in
  // `target` if parent folders were created before the place is checked.
  EXPECT_THAT(namesIn(elsewhere / "target"), ::testing::IsEmpty());
  EXPECT_THAT(namesIn(elsewhere.path()), ::testing::ElementsAre("jobs-alias", "target"));
  EXPECT_THAT(namesIn(cache.path() / "macos-host"), ::testing::ElementsAre("jobs"));
}

TEST_F(HostDeliveryFilesTest, TheSupervisorIsGivenOnlyASourceFromTheLaneAndAResultBesideTheJob) {
  // An absolute path to a program that exists, so the interpreter gives no reason for a refusal
  // and the source and result decide.
  environment.set(FoundationHostDelivery::kInterpreterVariable, "/bin/sh");
  const TempDir lane;
  fs::create_directories(lane / "delivered");
  fs::create_directories(cache / "source");
  fs::create_directories(elsewhere / "source");
  fs::create_directories(jobsFolder());
  fs::create_symlink(elsewhere / "source", lane / "linked-out");
  fs::create_symlink(elsewhere / "result.json", jobsFolder() / "result-out.json");
  // The target of result-out.json exists, so the link can be resolved and is judged by where it
  // leads.
  writeFile(elsewhere / "result.json", "{}");
  struct Case {
    const char* name;
    Value changes;
    // The accepted cases are further checked for the resolved paths that they return.
    const char* message;  // null: accepted
  };
  // A source may lie in the lane, the lane's root included, or in the delivery cache. A result has
  // to lie in the jobs folder, and a relative one is refused even though the same name beside the
  // job would be accepted as an absolute path.
  const std::vector<Case> cases = {
      {"the lane checkout itself", Value{{"sourceDirectory", lane.path().string()}}, nullptr},
      {"a folder of the lane", Value{{"sourceDirectory", (lane / "delivered").string()}}, nullptr},
      {"a folder of the delivery cache", Value{{"sourceDirectory", (cache / "source").string()}},
       nullptr},
      {"a source that climbs out with ..",
       Value{{"sourceDirectory", (lane / ".." / elsewhere.path().filename() / "source").string()}},
       FoundationHostDelivery::kSourceOutsideLane},
      {"a source linked out of the lane",
       Value{{"sourceDirectory", (lane / "linked-out").string()}},
       FoundationHostDelivery::kSourceOutsideLane},
      {"no source", Value{{"sourceDirectory", nullptr}},
       FoundationHostDelivery::kSourceOutsideLane},
      {"a result elsewhere", Value{{"resultPath", (elsewhere / "result.json").string()}},
       FoundationHostDelivery::kResultOutsideJobs},
      {"a result that climbs out of the jobs folder",
       Value{{"resultPath", (jobsFolder() / ".." / "result.json").string()}},
       FoundationHostDelivery::kResultOutsideJobs},
      {"a result linked out of the jobs folder",
       Value{{"resultPath", (jobsFolder() / "result-out.json").string()}},
       FoundationHostDelivery::kResultOutsideJobs},
      {"a relative result", Value{{"resultPath", "result.json"}},
       FoundationHostDelivery::kResultOutsideJobs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a valid source, because the "/src" of job() lies in neither the lane nor the
    // cache and would be refused in the cases about the result.
    Value checked = job(Value{{"sourceDirectory", lane.path().string()}});
    for (const auto& [key, value] : c.changes.items()) checked[key] = value;
    if (!c.message) {
      const FoundationHostDelivery::HandOff handOff =
          delivery.checkHandOff(checked, cache.path(), lane.path());
      EXPECT_EQ(handOff.sourceDirectory, fs::canonical(checked.value("sourceDirectory", "")));
      // The result file does not exist yet at hand-off, so the folder is resolved and the name
      // appended; resolving the whole path would throw.
      EXPECT_EQ(handOff.resultPath, fs::canonical(jobsFolder()) / "result.json");
    } else {
      EXPECT_THAT([&] { delivery.checkHandOff(checked, cache.path(), lane.path()); },
                  ThrowsCode("invalid_state", c.message));
    }
  }
}

// The supervisor stand-in copied into a delivered source tree, run with this machine's Python.
class HostDeliverySupervisorTest : public HostDeliveryFilesTest {
 protected:
  // GTEST_SKIP returns from SetUp and marks the test as skipped, so without an interpreter neither
  // the rest of this setup nor the test body runs.
  void SetUp() override {
    if (std::string(TREVIX_TEST_PYTHON).empty()) GTEST_SKIP() << "No Python interpreter here.";
    environment.set(FoundationHostDelivery::kInterpreterVariable, TREVIX_TEST_PYTHON);
    fs::create_directories(source / "scripts");
    // Copied under the name and folder that launch() looks for in the source tree, so the path the
    // script reports can be checked.
    fs::copy_file(TREVIX_SUPERVISOR_STAND_IN, source / "scripts" / "deliver_macos_host.py");
  }
  // The job of "run-1" with the supervisor's scripted answer.
  fs::path scriptedJob(Value standIn) {
    // The script learns from the job where to log its calls. `standIn` is taken by value because
    // this adds to it.
    standIn["callsPath"] = callsPath.string();
    return writeJob(jobsFolder() / "job-1.json",
                    job(Value{{"sourceDirectory", source.path().string()}, {"standIn", standIn}}));
  }
  // One JSON value per line and per run. If the script was not started there is no file, the
  // stream fails to open and the list is empty.
  std::vector<Value> supervisorCalls() const {
    std::vector<Value> calls;
    std::ifstream lines(callsPath);
    for (std::string line; std::getline(lines, line);) calls.push_back(parseJson(line));
    return calls;
  }

  TempDir source;
  fs::path callsPath = elsewhere / "calls.jsonl";
  // Has to come before `supervised`, whose initializer dereferences it.
  std::shared_ptr<PsProcessTable> processes = std::make_shared<PsProcessTable>(clock);
  // Unlike the inherited `delivery`, this one is given a real command runner, so launch() starts a
  // process.
  FoundationHostDelivery supervised{clock, kRevision,
                                    std::make_shared<RivuProcessCommandRunner>(clock, *processes)};
};

TEST_F(HostDeliverySupervisorTest, TheSupervisorRunsOnceWithTheJobAndOnlyItsExitStatusDecides) {
  struct Case {
    const char* name;
    Value standIn;
    const char* message;  // null: handed over
  };
  // Output on stderr does not count as failure by itself: the first case writes some and is
  // accepted. With exit code 3 the same stream becomes the reason in the error, without its
  // trailing newline.
  const std::vector<Case> cases = {
      {"accepted", Value{{"stderr", "warming up\n"}}, nullptr},
      {"refused", Value{{"exitCode", 3}, {"stderr", "The volume is read-only.\n"}},
       "Could not hand the update to the Mac supervisor: The volume is read-only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's log, so that the count below covers a single launch.
    fs::remove(callsPath);
    const fs::path jobPath = scriptedJob(c.standIn);
    QCoro::Task<void> launching = supervised.launch(jobPath, source.path());
    if (c.message) {
      EXPECT_THAT(std::move(launching), FailsWithCode("invalid_state", c.message));
    } else {
      runTask(std::move(launching));
    }
    const std::vector<Value> calls = supervisorCalls();
    // One call also in the refused case: a failed launch is reported and not tried again.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value("script", ""),
              (source / "scripts" / "deliver_macos_host.py").string());
    EXPECT_EQ(calls[0]["arguments"], Value::array({"launch", "--job", jobPath.string()}));
  }
}

TEST_F(HostDeliverySupervisorTest, OnlyAnAbsolutePathToAnExecutableRunsTheSupervisor) {
  // An ordinary text file without the executable bit, so that the path is absolute and exists but
  // still cannot be run.
  writeFile(elsewhere / "python3", "not a program");
  struct Case {
    const char* name;
    std::optional<std::string> interpreter;
    const char* message;
  };
  // An unset and an empty variable are reported as no toolchain, and any other unusable value as
  // one that cannot be executed. "python3" is refused even where PATH would find it.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, FoundationHostDelivery::kToolchainUnavailable},
      {"empty", "", FoundationHostDelivery::kToolchainUnavailable},
      {"a name looked up on PATH", "python3", FoundationHostDelivery::kToolchainNotExecutable},
      {"a relative path", "bin/python3", FoundationHostDelivery::kToolchainNotExecutable},
      {"a file that is not executable", (elsewhere / "python3").string(),
       FoundationHostDelivery::kToolchainNotExecutable},
      {"a folder", elsewhere.path().string(), FoundationHostDelivery::kToolchainNotExecutable},
  };
  const fs::path jobPath = scriptedJob(Value::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.interpreter) {
      environment.set(FoundationHostDelivery::kInterpreterVariable, *c.interpreter);
    } else {
      environment.unset(FoundationHostDelivery::kInterpreterVariable);
    }
    EXPECT_THAT(supervised.launch(jobPath, source.path()),
                FailsWithCode("invalid_state", c.message));
  }
  // The job is a valid one, so a supervisor that was started despite the error would have left a
  // line here.
  EXPECT_THAT(supervisorCalls(), ::testing::IsEmpty());
}

TEST_F(HostDeliveryFilesTest, AnUnverifiedResultEndsTheWaitWithItsErrorOrTheDefault) {
  struct Case {
    const char* name;
    Value result;
    std::string message;
  };
  // Only a JSON true verifies: the text "true" ends the wait like false does. A null error falls
  // back to the default message, and an error that is an object is shown as its compact JSON.
  const std::vector<Case> cases = {
      {"not verified", Value{{"verified", false}}, FoundationHostDelivery::kUpdateNotVerified},
      {"not verified, with its error",
       Value{{"verified", false}, {"error", "The signature did not match."}},
       "The signature did not match."},
      {"verified given as text", Value{{"verified", "true"}, {"error", nullptr}},
       FoundationHostDelivery::kUpdateNotVerified},
      {"an error that is not text", Value{{"error", Value{{"code", 7}}}}, R"({"code":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's result has to go before the wait starts, or the first poll would find
    // it.
    fs::remove(jobsFolder() / "result.json");
    fs::create_directories(jobsFolder());
    const Future<> waiting = toFuture(delivery.waitForReplacement(job()));
    // The result comes a few polls into the wait.
    for (int poll = 0; poll < 3; ++poll) {
      // One poll at a time, with the events flushed in between, so that the waiting coroutine can
      // wake and set its next timer before the clock moves again.
      clock.advance(FoundationHostDelivery::kResultPoll);
      flushEvents();
    }
    EXPECT_FALSE(waiting.isDone());
    writeFile(jobsFolder() / "result.json", toJson(c.result));
    clock.advance(FoundationHostDelivery::kResultPoll);
    ASSERT_TRUE(spinUntil([&] { return waiting.isDone(); }));
    EXPECT_THAT([&] { std::rethrow_exception(waiting.error()); },
                ThrowsCode("invalid_state", c.message));
  }
}

TEST_F(HostDeliveryFilesTest, AVerifiedResultWaitsForTheReplacementUntilSixHundredSeconds) {
  // The result is there from the start, so this is about what follows it: a verified update does
  // not end the wait, which goes on until this host is replaced or the deadline passes.
  writeFile(jobsFolder() / "result.json", toJson(Value{{"verified", true}}));
  const Future<> waiting = toFuture(delivery.waitForReplacement(job()));
  // The number of polls that fit into the deadline. The loop makes one fewer, which leaves the
  // clock one poll before the deadline with the wait still open; the single advance after it
  // reaches the end.
  const int polls = static_cast<int>(FoundationHostDelivery::kReplacementDeadline /
                                     FoundationHostDelivery::kResultPoll);
  for (int poll = 1; poll < polls; ++poll) {
    clock.advance(FoundationHostDelivery::kResultPoll);
    flushEvents();
  }
  EXPECT_FALSE(waiting.isDone());
  clock.advance(FoundationHostDelivery::kResultPoll);
  ASSERT_TRUE(spinUntil([&] { return waiting.isDone(); }));
  EXPECT_THAT([&] { std::rethrow_exception(waiting.error()); },
              ThrowsCode("invalid_state", FoundationHostDelivery::kReplacementMissing));
}

// The hand-off of the other active runs while this Mac installs an update.
class HostDeliveryHandOffTest : public test::RunControlTest {
 protected:
  FoundationHostDelivery delivery{clock, kRevision};
};

TEST_F(HostDeliveryHandOffTest, AWorkingRunIsCheckpointedAndReleasedWithItsWorkKept) {
  // Gives the hand-off a run in progress with no stop requested, so the release has to be the
  // delivery's own.
  const auto run = workingRun("run-1");
  runTask(delivery.handOffRun(run, log));
  EXPECT_TRUE(run->state().end.released());
  EXPECT_EQ(road->checkpoints.size(), 1u);
  const std::vector<Value> releases = payloadsOf("releaseRunLease");
  ASSERT_EQ(releases.size(), 1u);
  // The default is false, so a payload without the field fails here too.
  EXPECT_EQ(releases[0].value("retainsLocalWork", false), true);
  EXPECT_EQ(releases[0].value("reason", ""), FoundationHostDelivery::kPreservedSummary);
  // A run that has already ended needs nothing more.
  runTask(delivery.handOffRun(run, log));
  // Still the one release from before: the second hand-off sees that the run has ended and sends
  // nothing.
  EXPECT_EQ(payloadsOf("releaseRunLease").size(), 1u);
}

TEST_F(HostDeliveryHandOffTest, APendingStopIsCarriedOutInsteadOfAProviderRelease) {
  int refusals = 0;
  // Runs before a backend call is carried out, so throwing here makes the call fail. Only the
  // first release is refused, which leaves the pause requested but not completed when the hand-off
  // begins.
  script->before = [&refusals](const std::string& name) {
    if (name == "releaseRunLease" && refusals < 1) {
      ++refusals;
      throw CallableError("unavailable", "The service is down.");
    }
  };
  const auto run = workingRun("run-1");
  requestControl(run, RivuRunControlAction::pause);
  observe(run);
  ASSERT_TRUE(spinUntil([&] { return refusals == 1; }));  // the pause is still pending

  const Future<> handOff = toFuture(delivery.handOffRun(run, log));
  // Up to ten retry delays, each followed by a short real wait for the coroutine to react. The
  // limit turns a hand-off that does not finish into a failed check instead of an endless loop.
  for (int step = 0; step < 10 && !handOff.isDone(); ++step) {
    advance(FoundationHostDelivery::kHandOffRetryDelay);
    spinUntil([&] { return handOff.isDone(); }, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(handOff.isDone());
  EXPECT_FALSE(handOff.hasError());
  EXPECT_TRUE(run->state().end.released());
  const std::vector<Value> releases = payloadsOf("releaseRunLease");
  // The refused attempt is not in the list, so this is the release that got through.
  ASSERT_EQ(releases.size(), 1u);
  // The reason and the pause flag show that the pause's own release was sent. With the delivery's
  // release instead, the run would not have ended as "paused".
  EXPECT_NE(releases[0].value("reason", ""), FoundationHostDelivery::kPreservedSummary);
  EXPECT_EQ(releases[0].value("pauseRequested", false), true) << releases[0].dump();
  EXPECT_EQ(stored(runPath("run-1")).value("phase", ""), "paused");
}

TEST_F(HostDeliveryHandOffTest, ARunThatResistsIsRetriedEveryTwoSecondsUntilTheDeadline) {
  // A switch and not a count, because the refusals have to last until the deadline has passed and
  // then stop for the cleanup.
  bool refusing = true;
  int refusals = 0;
  script->before = [&refusing, &refusals](const std::string& name) {
    if (refusing && name == "releaseRunLease") {
      ++refusals;
      throw CallableError("unavailable", "The service is down.");
    }
  };
  const auto run = workingRun("run-1");
  const Future<> handOff = toFuture(delivery.handOffRun(run, log));
  ASSERT_TRUE(spinUntil([&] { return refusals == 1; }));
  // The first attempt comes without a delay; attempts 2 to 4 each need one retry delay. Waiting
  // for each before the next advance keeps one step of the clock to one attempt.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    advance(FoundationHostDelivery::kHandOffRetryDelay);
    ASSERT_TRUE(spinUntil([&] { return refusals == attempt; }));
  }
  const std::vector<std::string> lines = sink->lines();
  ASSERT_FALSE(lines.empty());
  // The log names the run that holds up the update, while the hand-off itself is still trying.
  EXPECT_THAT(lines.front(),
              ::testing::StartsWith("Trevix Rivu is retaining host-update cleanup for run-1: "));

  // Three retry delays have passed already, so a whole further deadline is sure to go beyond the
  // end.
  advance(FoundationHostDelivery::kHandOffDeadline);
  ASSERT_TRUE(spinUntil([&] { return handOff.isDone(); }));
  EXPECT_THAT([&] { std::rethrow_exception(handOff.error()); },
              ThrowsCode("invalid_state",
                         "Trevix Rivu could not preserve run-1 before installing the updated "
                         "host."));
  // Giving up does not mark the run as released, since the backend accepted none of the releases.
  EXPECT_FALSE(run->state().end.released());
  // The script's callback holds this flag by reference, so the change reaches it and the release
  // below is accepted.
  refusing = false;  // the fixture lets the run end
  runTask(run->releaseRecoverable("The Mac host session is closing."));
}

}  // namespace foundation_host_delivery_test
}  // namespace trevix
