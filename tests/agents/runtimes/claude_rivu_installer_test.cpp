/*
 * Checks how the Claude executable is found and how the official install script is run. The lookup
 * tests build a fake home folder on disk and answer variable queries from a map, changing both
 * between calls to see which candidate wins. The installation tests swap the process runner for a
 * scripted one, so curl, bash and the version check are recorded and answered from a table instead
 * of being started. One test body serves success and failure alike: install() either returns the
 * path or throws, and the checks on the download and on leftover files apply to both outcomes.
 */
#include "agents/runtimes/claude/claude_rivu_installer.h"
#include "agents/runtimes/claude/claude_executables.h"

#include "base/crypto.h"
#include "platform/process/rivu_platform_command.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::TempDir;
using test::writeFile;

// ---- executable lookup ------------------------------------------------------------------------

TEST(ClaudeExecutablesTest, LooksUpTheConfiguredThenTheInstalledThenTheBundledCopy) {
  TempDir home;
  std::map<std::string, std::string> variables{{"HOME", home.path().string()}};
  // Captures the map by reference, so each later change to it is seen by the next resolve call
  // without building a new lookup.
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const fs::path bundles = home / "Library/Application Support/Claude/claude-rivu";
  // As plain text "1.0.9" sorts after "1.0.10", so picking 1.0.10 below proves that the folder
  // names are compared as numbers.
  for (const char* version : {"1.0.9", "1.0.10"}) {
    writeFile(bundles / version / "claude.app/Contents/MacOS/claude", "");
  }
  // A folder whose name is not a version must be passed over without upsetting the choice among
  // its siblings.
  fs::create_directories(bundles / "notes");
  EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup),
            (bundles / "1.0.10/claude.app/Contents/MacOS/claude").string());
  // Candidates are added from the lowest rank to the highest while the earlier ones stay on disk,
  // so each expectation shows the new copy overruling those before it.
  writeFile(home / ".claude/local/claude", "");
  EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup),
            (home / ".claude/local/claude").string());
  writeFile(home / ".local/bin/claude", "");
  EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup),
            (home / ".local/bin/claude").string());
  // A variable holding just spaces counts as not set, and the lookup falls through to the
  // installed copy.
  variables["TREVIX_RIVU_CLAUDE_EXECUTABLE"] = "  ";
  EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup),
            (home / ".local/bin/claude").string());
  // A configured path is trimmed but not checked for existence: it is returned although no such
  // file was written.
  variables["TREVIX_RIVU_CLAUDE_EXECUTABLE"] = " /no/such/claude ";
  EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup), "/no/such/claude");
  // Replacing the whole map also drops the override, and the new home was never created, so
  // nothing under it can match.
  variables = {{"HOME", (home / "empty").string()}};
  // These absolute paths lie outside the temporary home, so the bare-name fallback can be tested
  // only on a machine that has neither.
  if (!fs::exists("/opt/homebrew/bin/claude") && !fs::exists("/usr/local/bin/claude")) {
    EXPECT_EQ(ClaudeExecutables::resolveClaudeExecutable(lookup), "claude");
  }
}

TEST(ClaudeExecutablesTest, ComparesVersionsPartByPart) {
  using V = std::vector<long>;
  // Spaces around each part are dropped, while a single part that is not a number rejects the
  // whole text.
  EXPECT_EQ(ClaudeExecutables::parsedVersion(" 2. 1 .228"), (V{2, 1, 228}));
  EXPECT_FALSE(ClaudeExecutables::parsedVersion("2.1.x"));
  EXPECT_FALSE(ClaudeExecutables::parsedVersion("notes"));
  EXPECT_LT(ClaudeExecutables::compareVersions({1, 0, 9}, {1, 0, 10}), 0);
  // Missing parts are not filled with zeros: when all shared parts match, the shorter version
  // sorts first.
  EXPECT_LT(ClaudeExecutables::compareVersions({2, 1}, {2, 1, 0}), 0);
  EXPECT_EQ(ClaudeExecutables::compareVersions({2, 1, 0}, {2, 1, 0}), 0);
  EXPECT_GT(ClaudeExecutables::compareVersions({3}, {2, 9, 9}), 0);
}

// ---- installation -----------------------------------------------------------------------------

struct Step {
  // A default Step is a silent success with exit code 0 and no output, so a case lists just the
  // steps that differ.
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
  bool timedOut = false;
  // Unset writes no file, whereas an empty string writes an empty one, which the empty_script case
  // relies on.
  std::optional<std::string> scriptContent;  // what the download leaves behind
};

// Answers each command from the table by its label and keeps a copy, so a test can inspect what
// would have been run.
class ScriptedRunner final : public RivuPlatformCommandRunner {
 public:
  std::map<std::string, Step> steps;  // by label; a missing label exits 0
  // Kept in call order: on success the download is at 0, the script run at 1 and the version check
  // at 2.
  std::vector<RivuPlatformCommand> commands;

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    commands.push_back(command);
    const Step step = steps.contains(command.label()) ? steps[command.label()] : Step{};
    // Plays curl's part by writing the script to argument 16, the output path. Adding or removing
    // a curl option before it shifts that index here and in the test body.
    if (command.label() == "claude-native-installer-download" && step.scriptContent) {
      writeFile(command.arguments()[16], *step.scriptContent);
    }
    RivuPlatformCommandResult result{.command = command};
    result.exitCode = step.exitCode;
    result.standardOutput = step.standardOutput;
    result.standardError = step.standardError;
    result.timedOut = step.timedOut;
    co_return result;
  }
};

struct InstallCase {
  const char* name;
  std::map<std::string, Step> steps;
  // Drives both the file on disk and the resolver's answer, which keeps the two consistent.
  bool executableExists;
  // Empty means that the install must succeed, and the message is then not compared.
  std::optional<AgentBackendInstallFailure> failure;
  std::string message;
};

class ClaudeInstallerTest : public ::testing::TestWithParam<InstallCase> {};

const std::string kScript = "#!/bin/bash\necho installing\n";

TEST_P(ClaudeInstallerTest, InstallsOrNamesTheFailure) {
  TempDir dir;
  ScriptedRunner runner;
  runner.steps = GetParam().steps;
  const fs::path executable = dir / "bin" / "claude";
  if (GetParam().executableExists) writeFile(executable, "");
  std::vector<std::string> diagnostics;
  ClaudeRivuInstallerSettings settings;
  settings.runner = &runner;
  settings.temporaryFolder = dir.path().string();
  settings.resolveExecutable = [&] {
    return GetParam().executableExists ? executable.string() : std::string("claude");
  };
  settings.diagnostics = [&](const std::string& line) { diagnostics.push_back(line); };
  ClaudeRivuInstaller installer(settings);
  // Both wrong outcomes are caught: a failure case that returns trips the check on failure(), and
  // a success case that throws compares its failure with an empty optional.
  try {
    EXPECT_EQ(runTask(installer.install()), executable.string());
    EXPECT_FALSE(GetParam().failure);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_NE(diagnostics[0].find("sha256=" + sha256Hex(kScript)), std::string::npos);
    ASSERT_EQ(runner.commands.size(), 3u);
    EXPECT_EQ(runner.commands[1].executable(), "/bin/bash");
    // Bash must be given the very file that curl was told to write.
    EXPECT_EQ(runner.commands[1].arguments()[0], runner.commands[0].arguments()[16]);
    EXPECT_EQ(runner.commands[2].arguments(), std::vector<std::string>{"--version"});
  } catch (const AgentBackendInstallException& e) {
    EXPECT_EQ(e.failure(), GetParam().failure);
    EXPECT_EQ(e.message(), GetParam().message);
  }
  const auto download = runner.commands.at(0);
  EXPECT_EQ(download.executable(), "/usr/bin/curl");
  EXPECT_EQ(download.arguments().back(), ClaudeRivuInstallerSettings::kDefaultScriptUrl);
  // In curl's protocol syntax the equals sign means this protocol and no other, so plain HTTP is
  // refused.
  EXPECT_EQ(download.arguments()[1], "=https");
  // The temporary folder never survives.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The exception was handled above, so this scan covers failed installs too. The bin folder may
    // remain.
    EXPECT_EQ(entry.path().filename().string().find("trevix-claude-install-"), std::string::npos);
  }
}

// The cases follow the install in order: download, script run, then verification. Steps left out
// succeed silently, which is how silent_version reaches the version check and fails there on empty
// output. In script_timed_out the flag decides the failure kind, yet the message still quotes exit
// code -15; curl_timed_out has no flag and is recognised by curl's exit code 28.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ClaudeInstallerTest,
    ::testing::Values(
        InstallCase{"installed",
                    {{"claude-native-installer-download", {.scriptContent = kScript}},
                     {"claude-native-install-verification", {.standardOutput = "2.1.300\n"}}},
                    true,
                    std::nullopt,
                    ""},
        InstallCase{"curl_timed_out",
                    {{"claude-native-installer-download", {.exitCode = 28}}},
                    true,
                    AgentBackendInstallFailure::timedOut,
                    "The official Claude Rivu installer download timed out."},
        InstallCase{"http_error",
                    {{"claude-native-installer-download",
                      {.exitCode = 22,
                       .standardError = " curl: (22) The requested URL returned error: 404\n"}}},
                    true,
                    AgentBackendInstallFailure::downloadFailed,
                    "curl: (22) The requested URL returned error: 404"},
        InstallCase{"empty_script",
                    {{"claude-native-installer-download", {.scriptContent = ""}}},
                    true,
                    AgentBackendInstallFailure::downloadFailed,
                    "The official Claude Rivu installer download was empty."},
        InstallCase{"script_failed",
                    {{"claude-native-installer-download", {.scriptContent = kScript}},
                     {"claude-native-install", {.exitCode = 3}}},
                    true,
                    AgentBackendInstallFailure::installationFailed,
                    "Claude Rivu setup exited with code 3."},
        InstallCase{"script_timed_out",
                    {{"claude-native-installer-download", {.scriptContent = kScript}},
                     {"claude-native-install", {.exitCode = -15, .timedOut = true}}},
                    true,
                    AgentBackendInstallFailure::timedOut,
                    "Claude Rivu setup exited with code -15."},
        InstallCase{"no_executable",
                    {{"claude-native-installer-download", {.scriptContent = kScript}}},
                    false,
                    AgentBackendInstallFailure::verificationFailed,
                    "The installer finished without a discoverable Claude Rivu executable. Check "
                    "TREVIX_RIVU_CLAUDE_EXECUTABLE if configured."},
        InstallCase{"silent_version",
                    {{"claude-native-installer-download", {.scriptContent = kScript}}},
                    true,
                    AgentBackendInstallFailure::verificationFailed,
                    "The installed Claude Rivu executable did not report a version."}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace trevix
