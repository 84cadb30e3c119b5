// Dependency preparation with stand-in commands: the toolkit's package fetch through the build
// tool's stand-in (its default command line, the fingerprint that skips a second run, the lock
// file it must not leave behind, the unsatisfiable lock file resolved around), a declared command
// whose lock file changes, the 300 s limit on virtual time, the output caps and the validation.

#include "base/files.h"
#include "preview/web/web_runtime_preparation.h"
#include "support/error_matchers.h"
#include "preview/web/web_runtime_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trevix {
namespace web_runtime_preparation_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::ThrowsCode;
using test::writeFile;

class WebRuntimePreparationTest : public test::WebRuntimeTest {
 protected:
  // The context names this folder as its runtime directory without creating it, and the
  // fingerprint is written into it.
  WebRuntimePreparationTest() { fs::create_directories(temp / "runtime"); }

  void prepare(const RuntimeAdapterContext& run, std::optional<std::string> executable,
               EnvironmentMap environment = {}) {
    environment["PATH"] = "/usr/bin:/bin";
    environment["TREVIX_FLUTTER_STAND_IN_LOG"] = (temp / "tool.log").string();
    drive(preparation.prepare(run, environment, std::move(executable), project.string(),
                              std::nullopt));
  }

  // The argument lists the build tool's stand-in was started with.
  std::vector<Value> toolRuns() const {
    // The log holds one JSON object per line, and entries of another kind are skipped. If no run
    // has written a log yet, the stream does not open and the result is empty.
    std::vector<Value> runs;
    std::ifstream in(temp / "tool.log");
    std::string line;
    while (std::getline(in, line)) {
      const Value entry = parseJson(line);
      if (entry["kind"] == "argv") runs.push_back(entry["argv"]);
    }
    return runs;
  }

  // The file name carries the surface id, here the app set by surface().
  fs::path fingerprintFile() const { return temp / "runtime" / "web-prepare-app.sha256"; }

  WebRuntimePreparation preparation{clock, *processTable};
};

TEST_F(WebRuntimePreparationTest, TheFetchRunsOnceUntilItsInputsChangeAndLeavesNoLockFileBehind) {
  addAppWebProject();
  commitAll("app");
  const RuntimeAdapterContext app = context(surface("flutterWeb", Value::object()));
  const std::string flutter = (project / "bin" / "flutter").string();
  prepare(app, flutter);
  // Without a lock file the fetch does not enforce one, and the one it wrote goes.
  ASSERT_EQ(toolRuns().size(), 1u);
  EXPECT_EQ(toolRuns()[0], Value::array({"pub", "get"}));
  EXPECT_FALSE(fs::exists(project / "pubspec.lock"));
  const std::string fingerprint = readFile(fingerprintFile());
  // The fingerprint covers the arguments, the command and the working folder. It is compared with
  // the plain fetch, the form used while no lock file exists.
  EXPECT_EQ(fingerprint,
            WebRuntimePreparation::preparationFingerprint({"pub", "get"}, flutter,
                                                          project.string()) +
                "\n");

  prepare(app, flutter);
  EXPECT_EQ(toolRuns().size(), 1u);
  // The recorded fingerprint still matches, but a result of the fetch is gone, so a matching
  // fingerprint alone must not skip the run.
  fs::remove(project / ".dart_tool" / "package_config.json");
  prepare(app, flutter);
  EXPECT_EQ(toolRuns().size(), 2u);

  // With a lock file the default command line enforces it, and the lock file stays.
  writeFile(project / "pubspec.lock", "packages: {}\n");
  // The new lock file changes both the arguments and the fingerprint, which brings the third run.
  prepare(app, flutter);
  ASSERT_EQ(toolRuns().size(), 3u);
  EXPECT_EQ(toolRuns()[2], Value::array({"pub", "get", "--enforce-lockfile"}));
  EXPECT_EQ(readFile(project / "pubspec.lock"), "packages: {}\n");
  EXPECT_NE(readFile(fingerprintFile()), fingerprint);
}

TEST_F(WebRuntimePreparationTest, ALockFileThatCanNoLongerBeSatisfiedIsResolvedAroundOnce) {
  addAppWebProject();
  writeFile(project / "pubspec.lock", "stale: true\n");
  commitAll("app");
  // Moving the time 30 hours back makes a restored timestamp distinguishable from one left by a
  // fresh write.
  const auto saved = fs::last_write_time(project / "pubspec.lock") - std::chrono::hours(30);
  fs::last_write_time(project / "pubspec.lock", saved);
  prepare(context(surface("flutterWeb", Value::object())), (project / "bin" / "flutter").string(),
          {{"TREVIX_FLUTTER_STAND_IN_SCENARIO", "unsatisfiable"}});
  // The enforced fetch fails, and one plain fetch follows. The project's lock file must come out
  // with its old content and time, and the run still counts as a success, so its fingerprint is
  // recorded.
  EXPECT_EQ(toolRuns(), (std::vector<Value>{Value::array({"pub", "get", "--enforce-lockfile"}),
                                            Value::array({"pub", "get"})}));
  EXPECT_EQ(readFile(project / "pubspec.lock"), "stale: true\n");
  EXPECT_EQ(fs::last_write_time(project / "pubspec.lock"), saved);
  EXPECT_TRUE(fs::exists(fingerprintFile()));
}

TEST_F(WebRuntimePreparationTest, ADeclaredCommandRunsAgainWhenItsLockFileChanges) {
  // The command appends one line per run, so the file's content is the number of runs.
  test::writeExecutable(project / "bin" / "install",
                        "#!/bin/sh\necho run >> '" + (temp / "runs").string() + "'\n");
  writeFile(project / "package.json", "{\"name\": \"app\"}\n");
  writeFile(project / "package-lock.json", "{\"lockfileVersion\": 3}\n");
  commitAll("web");
  const RuntimeAdapterContext web = context(surface(
      "web", Value{{"prepareExecutable", "bin/install"}, {"prepareArguments", Value::array({"ci"})}}));
  const std::string install = (project / "bin" / "install").string();
  prepare(web, install);
  prepare(web, install);
  EXPECT_EQ(readFile(temp / "runs"), "run\n");
  // Command and arguments stay the same; the changed lock file content alone causes the second
  // run.
  writeFile(project / "package-lock.json", "{\"lockfileVersion\": 4}\n");
  prepare(web, install);
  EXPECT_EQ(readFile(temp / "runs"), "run\nrun\n");
  // A web surface without a preparation command prepares nothing.
  prepare(context(surface("web", Value::object())), std::nullopt);
  // For flutterWeb an empty executable switches the default fetch off.
  prepare(context(surface("flutterWeb", Value{{"prepareExecutable", ""}})), std::nullopt);
  EXPECT_EQ(readFile(temp / "runs"), "run\nrun\n");
}

TEST_F(WebRuntimePreparationTest, ThePreparationEndsAt300SecondsWithTermThenKill) {
  // The trap notes the TERM and the loop goes on, so this command does not end by TERM alone. The
  // short sleep matters because a shell runs its trap once the current child has finished.
  test::writeExecutable(project / "bin" / "install",
                        "#!/bin/sh\ntrap 'echo term > \"" + (temp / "term").string() +
                            "\"' TERM\nwhile :; do sleep 0.05; done\n");
  const RuntimeAdapterContext web =
      context(surface("web", Value{{"prepareExecutable", "bin/install"}}));
  EnvironmentMap environment{{"PATH", "/usr/bin:/bin"}};
  // This does not go through prepare(), whose drive() would move the clock by itself and blur the
  // exact limit.
  const Future<void> pending =
      test::started(preparation.prepare(web, environment, (project / "bin" / "install").string(),
                                        project.string(), std::nullopt));
  // Waits in real time, with the clock standing still, so that the script is running and its trap
  // is set before the limit comes near.
  test::spinUntil([] { return false; }, 300ms);
  // At 299.999 s nothing may happen yet; the following 100 ms of real time give a TERM sent too
  // early the chance to show. The last millisecond then reaches the limit exactly.
  clock.advance(WebRuntimePreparation::kLimit - 1ms);
  test::spinUntil([] { return false; }, 100ms);
  EXPECT_FALSE(pending.isDone());
  EXPECT_FALSE(fs::exists(temp / "term"));
  clock.advance(1ms);
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(temp / "term"); }));
  // Steps of 1 s carry the clock on from the TERM until the stubborn command has been ended and
  // the timeout is reported.
  EXPECT_THAT([&] { test::runAcrossPauses(clock, pending, 1s); },
              ThrowsCode("web_prepare_timeout", "The web Preview dependency preparation timed out."));
  // A run that failed leaves no fingerprint, so the next preparation tries again.
  EXPECT_FALSE(fs::exists(fingerprintFile()));
}

TEST_F(WebRuntimePreparationTest, FailuresQuoteTheFirst64KiBOfEachStream) {
  // Each stream carries 1 MiB, 16 times the quoted 65536 bytes. The rest has to be read and
  // dropped, since a full pipe would block the command before it reaches its exit.
  test::writeExecutable(project / "bin" / "noisy",
                        "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\000' o\n"
                        "head -c 1048576 /dev/zero | tr '\\000' e >&2\nexit 3\n");
  test::writeExecutable(project / "bin" / "quiet", "#!/bin/sh\nexit 3\n");
  const auto failing = [&](const char* command) {
    return context(surface("web", Value{{"prepareExecutable", std::string("bin/") + command}}));
  };
  EXPECT_THAT([&] { prepare(failing("noisy"), (project / "bin" / "noisy").string()); },
              ThrowsCode("web_prepare_failed",
                         "The web Preview dependency preparation failed: " + std::string(65536, 'o') +
                             "\n" + std::string(65536, 'e')));
  // With nothing printed on either stream, the message names the exit code instead.
  EXPECT_THAT([&] { prepare(failing("quiet"), (project / "bin" / "quiet").string()); },
              ThrowsCode("web_prepare_failed",
                         "The web Preview dependency preparation failed with code 3."));
  EXPECT_FALSE(fs::exists(fingerprintFile()));

  // The rows fail on the configuration or the surface id. No executable is passed in, so the code
  // must come from the validation and not from a command that ran.
  const struct {
    const char* name;
    Value configuration;
    std::string id;
    const char* code;
  } rows[] = {
      {"a number", {{"prepareExecutable", 5}}, "app", "web_prepare_command_invalid"},
      {"blank", {{"prepareExecutable", "  "}}, "app", "web_prepare_command_invalid"},
      {"arguments", {{"prepareExecutable", "npm"}, {"prepareArguments", "ci"}}, "app",
       "web_prepare_arguments_invalid"},
      {"an identity with a dot", {{"prepareExecutable", "npm"}}, "app.v2", "web_prepare_surface_invalid"},
      {"an identity with a space", {{"prepareExecutable", "npm"}}, "my app", "web_prepare_surface_invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RivuPreviewSurface invalid = surface("web", row.configuration);
    invalid.id = row.id;
    EXPECT_THAT([&] { prepare(context(invalid), std::nullopt); }, ThrowsCode(row.code));
  }
}

}  // namespace web_runtime_preparation_test
}  // namespace trevix
