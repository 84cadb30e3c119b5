#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/rivu_git_remote_read_runner.h"

#include "support/run_task.h"
#include "support/temp_dir.h"

#include "base/async/future.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::TempDir;
using namespace std::chrono_literals;

const std::string kGitHubSsh = "git@github.com:team/app.git";

RivuPlatformCommand gitCommand(std::string label, std::string remote,
                               std::map<std::string, std::string> env = {},
                               Duration timeout = 1800s,
                               std::optional<Future<void>> cancellation = std::nullopt) {
  return RivuPlatformCommand(
      std::move(label), "/usr/bin/git",
      {"--git-dir", "/s", "fetch", "--no-tags", "--", std::move(remote), "refs/heads/main"},
      RivuPlatformCommand::Settings{.acceptedExitCodes = {0},
                                    .cancellation = std::move(cancellation),
                                    .environment = std::move(env),
                                    .redactStandardOutput = false,
                                    .redactedArgumentIndexes = {5},
                                    .timeout = timeout,
                                    .workingDirectory = std::nullopt});
}

// Runs the task after moving the clock far enough for every scripted attempt and wait.
template <typename T>
T finish(ManualClock& clock, QCoro::Task<T> task) {
  clock.advance(1h);
  return runTask(std::move(task));
}

// One scripted outcome: how long the attempt takes on the manual clock and how it ends.
struct Step {
  Duration takes = 1s;
  int exit = 0;
  std::string standardError;
  bool timedOut = false;
};

class ScriptedRunner final : public RivuPlatformCommandRunner {
 public:
  explicit ScriptedRunner(ManualClock& clock) : m_clock(clock) {}
  void add(Step step) { m_steps.push_back(std::move(step)); }
  std::vector<RivuPlatformCommand> commands;

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    commands.push_back(command);
    EXPECT_FALSE(m_steps.empty()) << "unexpected attempt";
    Step step = m_steps.empty() ? Step{} : m_steps.front();
    if (!m_steps.empty()) m_steps.pop_front();
    const Instant started = m_clock.now();
    co_await m_clock.sleep(step.takes);  // the test moves the clock
    co_return RivuPlatformCommandResult{
        .command = command,
        .startedAt = started,
        .completedAt = m_clock.now(),
        .exitCode = step.exit,
        .standardOutput = "",
        .standardError = step.standardError,
        .timedOut = step.timedOut,
        .stoppedByOwner = false,
        .startFailure = std::nullopt,
        .previousAttempts = std::nullopt,
    };
  }

 private:
  ManualClock& m_clock;
  std::deque<Step> m_steps;
};

// A TREVIX_ROOT with bin/gh and a user configuration folder outside it.
struct GitHubTool {
  TempDir dir;
  std::map<std::string, std::string> environment;
  GitHubTool() {
    test::writeFile(dir / "root/bin/gh", "#!/bin/sh\n");
    fs::create_directories(dir / "home/.config/gh");
    environment = {{"TREVIX_ROOT", (dir / "root").string()}, {"HOME", (dir / "home").string()}};
  }
  std::string gh() const { return fs::canonical(dir.path()).string() + "/root/bin/gh"; }
  std::string config() const { return fs::canonical(dir / "home/.config/gh").string(); }
};

TEST(RivuGitHubCredentialFallbackRunner, RetriesARefusedSshKeyOverHttpsWithTheToolAsHelper) {
  ManualClock clock;
  ScriptedRunner scripted(clock);
  GitHubTool tool;
  scripted.add({.takes = 10s, .exit = 128, .standardError = "git@github.com: Permission denied (publickey)."});
  scripted.add({.takes = 3s, .exit = 0});
  RivuGitHubCredentialFallbackRunner runner(scripted, clock, tool.environment);
  const Instant start = clock.now();

  auto task =
      runner.run(gitCommand("repository-push-managed-main-lane", kGitHubSsh, {{"LC_ALL", "C"}}, 600s));
  clock.advance(13s);
  const auto result = runTask(std::move(task));
  ASSERT_EQ(scripted.commands.size(), 2u);
  const auto& https = scripted.commands[1];
  EXPECT_EQ(https.timeout(), 590s);
  EXPECT_EQ(https.arguments(), scripted.commands[0].arguments());
  EXPECT_EQ(https.redactedArgumentIndexes(), std::set<int>{5});
  EXPECT_EQ(https.environment(),
            (std::map<std::string, std::string>{
                {"LC_ALL", "C"},
                {"GH_CONFIG_DIR", tool.config()},
                {"GIT_CONFIG_COUNT", "3"},
                {"GIT_CONFIG_KEY_0", "url.https://github.com/team/app.git.insteadOf"},
                {"GIT_CONFIG_VALUE_0", kGitHubSsh},
                {"GIT_CONFIG_KEY_1", "credential.helper"},
                {"GIT_CONFIG_VALUE_1", ""},
                {"GIT_CONFIG_KEY_2", "credential.https://github.com.helper"},
                {"GIT_CONFIG_VALUE_2", "!'" + tool.gh() + "' auth git-credential"},
            }));
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.startedAt, start);
  EXPECT_EQ(result.completedAt, start + 13s);
  ASSERT_TRUE(result.previousAttempts);
  ASSERT_EQ(result.previousAttempts->size(), 1u);
  EXPECT_EQ(result.previousAttempts->front().exitCode, 128);
}

TEST(RivuGitHubCredentialFallbackRunner, TheFallbackAppliesOnlyToGitHubSshRemotesWithoutAHeader) {
  GitHubTool tool;
  ManualClock clock;
  ScriptedRunner scripted(clock);
  RivuGitHubCredentialFallbackRunner runner(scripted, clock, tool.environment);
  const std::string label = "repository-fetch-publication-main";
  EXPECT_TRUE(runner.fallbackEnvironment(gitCommand(label, kGitHubSsh)));
  EXPECT_TRUE(runner.fallbackEnvironment(gitCommand(label, "ssh://git@github.com:22/team/app")));
  EXPECT_TRUE(runner.fallbackEnvironment(gitCommand(label, "ssh://git@github.com/t-1/a_b.c")));
  for (const std::string remote :
       {"https://github.com/team/app.git", "git@gitlab.com:team/app.git",
        "git@github.com:team/app.git/extra", "git@github.com:-team/app", "git@github.com:team/..",
        "ssh://git@github.com:2222/team/app", "origin"}) {
    EXPECT_FALSE(runner.fallbackEnvironment(gitCommand(label, remote))) << remote;
  }
  EXPECT_FALSE(runner.fallbackEnvironment(gitCommand("repository-fetch-remote", kGitHubSsh)));
  // An HTTP header already configured among the inherited entries.
  EXPECT_FALSE(runner.fallbackEnvironment(
      gitCommand(label, kGitHubSsh,
                 {{"GIT_CONFIG_COUNT", "1"},
                  {"GIT_CONFIG_KEY_0", "http.https://github.com/team/app.git.extraHeader"},
                  {"GIT_CONFIG_VALUE_0", "Authorization: Basic eA=="}})));
  EXPECT_FALSE(runner.fallbackEnvironment(gitCommand(label, kGitHubSsh, {{"GIT_CONFIG_COUNT", "129"}})));
  EXPECT_FALSE(runner.fallbackEnvironment(gitCommand(label, kGitHubSsh, {{"GIT_CONFIG_COUNT", "x"}})));
  const auto counted = runner.fallbackEnvironment(
      gitCommand(label, kGitHubSsh, {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"},
                                     {"GIT_CONFIG_KEY_1", "c.d"}}));
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->at("GIT_CONFIG_COUNT"), "5");
  EXPECT_EQ(counted->at("GIT_CONFIG_KEY_2"), "url.https://github.com/team/app.git.insteadOf");
}

TEST(RivuGitHubCredentialFallbackRunner, ConfigurationInsideTheToolRootIsIgnored) {
  GitHubTool tool;
  fs::create_directories(tool.dir / "root/config");
  auto env = tool.environment;
  env["GH_CONFIG_DIR"] = (tool.dir / "root/config").string();
  const std::string root = fs::canonical(tool.dir / "root").string();
  EXPECT_EQ(RivuGitHubCredentialFallbackRunner::externalGitHubConfiguration(root, env),
            tool.config());
  env.erase("HOME");
  EXPECT_FALSE(RivuGitHubCredentialFallbackRunner::externalGitHubConfiguration(root, env));
  fs::create_directories(tool.dir / "xdg/gh");
  env["XDG_CONFIG_HOME"] = (tool.dir / "xdg").string();
  EXPECT_EQ(RivuGitHubCredentialFallbackRunner::externalGitHubConfiguration(root, env),
            fs::canonical(tool.dir / "xdg/gh").string());
  EXPECT_EQ(RivuGitHubCredentialFallbackRunner::shellQuote("/a b/it's"), "'/a b/it'\\''s'");
}

TEST(RivuGitHubCredentialFallbackRunner, AnHttpsRemoteWithARefusedKeyIsReturnedUnchanged) {
  GitHubTool tool;
  ManualClock clock;
  ScriptedRunner scripted(clock);
  scripted.add({.exit = 128, .standardError = "Permission denied (publickey)."});
  RivuGitHubCredentialFallbackRunner runner(scripted, clock, tool.environment);
  const auto result = finish(
      clock,
      runner.run(gitCommand("repository-push-managed-main-lane", "https://github.com/t/a.git")));
  EXPECT_EQ(scripted.commands.size(), 1u);
  EXPECT_EQ(result.exitCode, 128);
  EXPECT_FALSE(result.previousAttempts);
}

TEST(RivuGitHubCredentialFallbackRunner, ACancellationBeforeTheFallbackStops) {
  GitHubTool tool;
  ManualClock clock;
  ScriptedRunner scripted(clock);
  scripted.add({.exit = 128, .standardError = "Permission denied (publickey)."});
  RivuGitHubCredentialFallbackRunner runner(scripted, clock, tool.environment);
  Completer<void> owner;
  owner.complete();
  const auto result = finish(clock, runner.run(gitCommand("repository-push-managed-main-lane",
                                                          kGitHubSsh, {}, 600s, owner.future())));
  EXPECT_EQ(scripted.commands.size(), 1u);
  EXPECT_TRUE(result.stoppedByOwner);
  EXPECT_FALSE(result.exitCode);
  EXPECT_EQ(result.standardError, "Command stopped before GitHub credential recovery.");
  ASSERT_TRUE(result.previousAttempts);
  EXPECT_EQ(result.previousAttempts->front().exitCode, 128);
}

TEST(RivuGitRemoteReadRunner, RetriesTransientFailuresTwiceWithGrowingWaits) {
  ManualClock clock;
  ScriptedRunner scripted(clock);
  for (int i = 0; i < 3; ++i) {
    scripted.add({.takes = 1s, .exit = 128,
                  .standardError = "ssh: Could not resolve hostname github.com"});
  }
  RivuGitRemoteReadRunner runner(scripted, clock);
  const Instant start = clock.now();
  auto task = runner.run(gitCommand("repository-fetch-publication-main", "origin"));
  clock.advance(1s);
  clock.advance(1999ms);
  EXPECT_EQ(scripted.commands.size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(scripted.commands.size(), 2u);
  EXPECT_EQ(scripted.commands[1].timeout(), 1800s - 3s);
  clock.advance(1s);
  clock.advance(4999ms);
  EXPECT_EQ(scripted.commands.size(), 2u);
  clock.advance(1ms);
  clock.advance(1s);
  const auto result = runTask(std::move(task));
  ASSERT_EQ(scripted.commands.size(), 3u);
  EXPECT_EQ(scripted.commands[2].timeout(), 1800s - 9s);
  EXPECT_EQ(result.startedAt, start);
  EXPECT_EQ(result.completedAt, start + 10s);  // 3 attempts of 1 s, waits of 2 s and 5 s
  EXPECT_EQ(result.exitCode, 128);
  ASSERT_TRUE(result.previousAttempts);
  EXPECT_EQ(result.previousAttempts->size(), 2u);
  EXPECT_EQ(result.command.redactedArgumentIndexes(), std::set<int>{5});
}

TEST(RivuGitRemoteReadRunner, StopsWhenTheNextWaitWouldReachTheBudget) {
  ManualClock clock;
  ScriptedRunner scripted(clock);
  scripted.add({.takes = 20s, .exit = 128, .standardError = "Connection reset by peer"});
  scripted.add({.takes = 4s, .exit = 128, .standardError = "Connection reset by peer"});
  RivuGitRemoteReadRunner runner(scripted, clock);
  auto task = runner.run(gitCommand("repository-verify-published-main", "origin"));
  clock.advance(26s);  // the second attempt fails 26 s after the first began
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  const auto result = runTask(std::move(task));
  EXPECT_EQ(scripted.commands.size(), 2u);
  EXPECT_EQ(result.previousAttempts->size(), 1u);
}

TEST(RivuGitRemoteReadRunner, OutcomesThatAreNotRetried) {
  struct Case {
    const char* name;
    std::string label;
    Step step;
  };
  const std::vector<Case> cases = {
      {"success", "repository-fetch-publication-main", {.exit = 0}},
      {"not transient", "repository-fetch-publication-main",
       {.exit = 128, .standardError = "fatal: couldn't find remote ref"}},
      {"timed out", "repository-fetch-publication-main",
       {.exit = -15, .standardError = "Connection refused", .timedOut = true}},
      {"another label", "repository-push-managed-main-lane",
       {.exit = 128, .standardError = "Connection refused"}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    ScriptedRunner scripted(clock);
    scripted.add(c.step);
    RivuGitRemoteReadRunner runner(scripted, clock);
    const auto result = finish(clock, runner.run(gitCommand(c.label, "origin")));
    EXPECT_EQ(scripted.commands.size(), 1u) << c.name;
    EXPECT_FALSE(result.previousAttempts) << c.name;
  }
}

TEST(RivuGitRemoteReadRunner, ACancellationDuringTheWaitReturnsAtOnce) {
  ManualClock clock;
  ScriptedRunner scripted(clock);
  scripted.add({.exit = 128, .standardError = "Connection refused"});
  scripted.add({.exit = 128, .standardError = "Connection refused"});
  RivuGitRemoteReadRunner runner(scripted, clock);
  Completer<void> owner;
  auto task = runner.run(gitCommand("repository-fetch-publication-main", "origin", {}, 1800s,
                                    owner.future()));
  clock.advance(3s);  // first attempt, 2 s wait
  clock.advance(2s);  // second attempt, then 1 s into the 5 s wait
  owner.completeError(std::make_exception_ptr(std::runtime_error("stopped")));
  const auto result = runTask(std::move(task));
  EXPECT_EQ(scripted.commands.size(), 2u);
  EXPECT_TRUE(result.stoppedByOwner);
  EXPECT_EQ(result.standardError, "Command stopped by its execution owner before retry.");
  EXPECT_FALSE(result.exitCode);
  ASSERT_TRUE(result.previousAttempts);
  EXPECT_EQ(result.previousAttempts->size(), 2u);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace trevix
