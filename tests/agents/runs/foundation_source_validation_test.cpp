/*
 * Runs source validation on small git repositories in a temporary folder and checks which commands
 * it starts, what records it returns and how it fails. makeCandidate commits a base and a
 * candidate into the lane, inputs() turns them into a request and validate() awaits the result.
 * Flutter, Dart, Node and Python are replaced by scripts that log their calls, while git and bash
 * are real unless a test swaps git out. The scripts are steered through environment variables,
 * which must be set before the run they are meant for. The cache lies beside the lane and outlasts
 * a run, so a second validation in the same test shows what is reused.
 */
#include "agents/runs/foundation_source_validation.h"

#include "agents/runs/foundation_check_record_authenticator.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/process/rivu_host_toolchain.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::FailsWithCode;
using test::git;
using test::readFile;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Files = std::map<std::string, std::optional<std::string>>;

// getenv gives null for an unset variable, and building a std::string from null is undefined,
// hence the fallback to the usual folders.
std::string hostPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// The project's tools: each logs "<tool> <arguments>|<folder>" and does what the environment asks.
constexpr const char* kFlutterStandIn = R"(#!/bin/bash
printf '%s|%s\n' "flutter $*" "$PWD" >> "$STANDIN_LOG"
mkdir -p .dart_tool && echo '{}' > .dart_tool/package_config.json
echo "# rewritten by pub get" >> pubspec.lock
if [ -f linux/flutter/generated_plugins.cmake ]; then echo "# regenerated" >> linux/flutter/generated_plugins.cmake; fi
if [ -n "$FLUTTER_FAILS" ]; then echo "$FLUTTER_FAILS" >&2; exit 1; fi
echo "Got dependencies!"
)";
// DART_TOUCHES names a file to append to, which plays an analysis that alters the candidate.
// DART_OUTPUT names a file to print before exiting with 1. With both unset or empty the script
// reports success.
constexpr const char* kDartStandIn = R"(#!/bin/bash
printf '%s|%s\n' "dart $*" "$PWD" >> "$STANDIN_LOG"
if [ -n "$DART_TOUCHES" ]; then echo changed >> "$DART_TOUCHES"; fi
if [ -n "$DART_OUTPUT" ]; then cat "$DART_OUTPUT"; exit 1; fi
echo "No issues found!"
)";
// Serves several tools under different file names, as it logs the name it was called by. It fails
// when an argument contains "broken", so a test picks the failing file by its name and the file's
// contents do not matter.
constexpr const char* kToolStandIn = R"(#!/bin/bash
printf '%s|%s\n' "$(basename "$0") $*" "$PWD" >> "$STANDIN_LOG"
case "$*" in *broken*) echo "SyntaxError: broken" >&2; exit 1;; esac
)";

// The members at the end of the class are ready before the constructor's body runs, and they are
// initialised in the order they are declared. authenticator is built from keyring and validation
// from authenticator, so those three must keep their order.
class FoundationSourceValidationTest : public test::SourceFixture {
 protected:
  FoundationSourceValidationTest() {
    fs::create_directories(tools);
    installTool("flutter", kFlutterStandIn);
    installTool("dart", kDartStandIn);
    installTool("node", kToolStandIn);
    installTool("python3", kToolStandIn);
    environment.set("TREVIX_FLUTTER", (tools / "flutter").string());
    environment.set("TREVIX_DART", (tools / "dart").string());
    environment.set("TREVIX_NODE", (tools / "node").string());
    environment.set("TREVIX_PYTHON", (tools / "python3").string());
    environment.set("STANDIN_LOG", log.string());
    // Cleared so that values inherited from the surrounding shell cannot make a script fail in
    // tests that expect it to pass.
    environment.unset("FLUTTER_FAILS");
    environment.unset("DART_OUTPUT");
    environment.unset("DART_TOUCHES");
  }

  void installTool(const std::string& name, const std::string& script) {
    writeFile(tools / name, script);
    // Gives the owner the right to execute; a freshly written file does not have it, and the tool
    // could not be started. Installing a name again overwrites the script, which later tests use
    // to swap in a dart that cannot run.
    fs::permissions(tools / name, fs::perms::owner_all);
  }

  // A lane at a candidate that applies `changes` (nothing deletes a file) to `files`.
  void makeCandidate(Files files, const Files& changes) {
    // The flutter script creates .dart_tool wherever it runs. Unless git ignores that folder, the
    // lane would count as changed after the first resolution. emplace leaves a .gitignore alone
    // that the caller passed in.
    files.emplace(".gitignore", ".dart_tool/\n");
    fs::create_directories(lane);
    git(lane, {"init", "--quiet", "--initial-branch=main"});
    // Base files must have contents, since the value is read without a test. An empty optional has
    // a meaning just in `changes`, where it deletes the file.
    for (const auto& [path, content] : files) writeFile(lane / path, *content);
    git(lane, {"add", "--all"});
    git(lane, {"commit", "--quiet", "-m", "Base"});
    // Taken before the changes are applied, as HEAD moves on with the second commit.
    base = git(lane, {"rev-parse", "HEAD"});
    for (const auto& [path, content] : changes) {
      if (content) {
        writeFile(lane / path, *content);
      } else {
        fs::remove(lane / path);
      }
    }
    git(lane, {"add", "--all"});
    // git refuses a commit without differences, so `changes` has to alter something compared with
    // `files`.
    git(lane, {"commit", "--quiet", "-m", "Candidate"});
    candidate = git(lane, {"rev-parse", "HEAD"});
    // With a detached HEAD, further commits made by a test move HEAD alone and leave the branch
    // where it is.
    git(lane, {"checkout", "--quiet", "--detach", candidate});
  }

  // Reads the members when it is called. A test that commits again must first update `candidate`,
  // or set the revision on the returned request. The authority callback does nothing, so no run
  // here ends because of it.
  FoundationSourceValidation::Inputs inputs() {
    return {.assertDeliveryAuthority = [] {},
            .baseRevision = base,
            .cacheFolder = (temp / "cache").string(),
            .cancellation = std::nullopt,
            .candidateRevision = candidate,
            .projectRoot = ".",
            .laneDirectory = lane.string()};
  }

  std::vector<Value> validate() { return await(validation->run(inputs())); }

  static std::vector<std::string> ids(const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const Value& record : records) out.push_back(record.at("id").get<std::string>());
    return out;
  }

  // The tool runs logged so far, "<tool> <arguments>" with the folder relative to the lane.
  std::vector<std::string> toolRuns() const {
    std::vector<std::string> out;
    // The scripts create the log with their first line, so a missing file means that none of them
    // ran.
    if (!fs::exists(log)) return out;
    // The lane's part is cut off by its length and not by comparison, so it has to be the resolved
    // path, as a temporary folder may be reached through a link.
    const std::string laneReal = fs::canonical(lane).string();
    for (const std::string& line : text::split(readFile(log), '\n', text::EmptyParts::drop)) {
      // Searches from the end because the folder is the last field and an argument could contain a
      // bar itself.
      const std::size_t bar = line.rfind('|');
      std::string folder = line.substr(bar + 1);
      // A tool that ran in the lane's root leaves nothing after the cut and is listed without "
      // in"; one that ran in the lane's app folder is listed with " in /app".
      folder = folder.size() > laneReal.size() ? folder.substr(laneReal.size()) : "";
      out.push_back(line.substr(0, bar) + (folder.empty() ? "" : " in " + folder));
    }
    return out;
  }

  fs::path tools = temp / "tools";
  fs::path log = temp / "tools.log";
  fs::path lane = temp / "lane";
  std::string base;
  std::string candidate;
  std::shared_ptr<InMemoryHostSecretStore> keyring = std::make_shared<InMemoryHostSecretStore>();
  // Lives as long as the fixture, so that a record sealed by one run still verifies in the next
  // run of the same test.
  std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator =
      std::make_shared<FoundationCheckRecordAuthenticator>(keyring);
  std::shared_ptr<FoundationSourceValidation> validation =
      std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
          .runner = runner, .authenticator = authenticator, .gitExecutable = {}});
};

TEST_F(FoundationSourceValidationTest, AReadmeChangeRunsTheDiffCheckAloneAndIsReusedTheSecondTime) {
  makeCandidate({{"README.md", "hello\n"}}, {{"README.md", "hello again\n"}});
  const std::vector<Value> first = validate();
  ASSERT_EQ(ids(first), std::vector<std::string>{"diff-check"});
  const Value& record = first[0];
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // ElementsAre compares in sequence, so this fixes the order of the fields as well as their
  // names. It holds because the value type keeps the order of insertion.
  EXPECT_THAT(keys, ElementsAre("id", "arguments", "exitRivu", "startedAtIso8601",
                                "completedAtIso8601", "output"));
  EXPECT_EQ(record.at("arguments"), Value::array({"diff", "--check", base, candidate}));
  EXPECT_EQ(record.at("exitRivu"), 0);
  EXPECT_TRUE(parseIso8601(record.at("startedAtIso8601").get<std::string>()).has_value());

  const std::vector<Value> second = validate();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("reused"), true);
  // Apart from the mark, the reused record must equal the first one, including both times. A check
  // that had run again would be expected to carry new ones.
  Value withoutMark = second[0];
  withoutMark.erase("reused");
  EXPECT_EQ(withoutMark, record);
  // git does not write to the log, so an empty list says that no project tool ran in either
  // validation.
  EXPECT_TRUE(toolRuns().empty());
}

// The labels of the commands a validation starts, run by the fixture's runner.
class LabelRecordingRunner final : public RivuPlatformCommandRunner {
 public:
  explicit LabelRecordingRunner(std::shared_ptr<RivuPlatformCommandRunner> inner)
      : m_inner(std::move(inner)) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    // The label has to be read before the command is moved on; afterwards it would come from a
    // moved-from object.
    labels.push_back(command.label());
    return m_inner->run(std::move(command));
  }
  std::vector<std::string> labels;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
};

// After its opening look, a lane in which only git read the candidate is not looked at again; a
// check that ran a program on the candidate's files is followed by a closing look.
TEST_F(FoundationSourceValidationTest, TheLaneIsLookedAtAgainOnlyAfterAProgramRanInIt) {
  makeCandidate({{"README.md", "hello\n"}}, {{"README.md", "hello again\n"}});
  const auto recording = std::make_shared<LabelRecordingRunner>(runner);
  const auto recorded =
      std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
          .runner = recording, .authenticator = authenticator, .gitExecutable = {}});
  // The exact order of an undisturbed run: the state and revision of the lane, the diff check,
  // then the manifests and the changed paths from which the further checks are worked out.
  const std::vector<std::string> opening{"validation-status", "validation-head", "diff-check",
                                         "validation-manifests", "validation-changes"};
  EXPECT_EQ(ids(await(recorded->run(inputs()))), std::vector<std::string>{"diff-check"});
  EXPECT_EQ(recording->labels, opening);

  writeFile(lane / "notes.sh", "echo hi\n");
  git(lane, {"add", "--all"});
  git(lane, {"commit", "--quiet", "-m", "Script"});
  // inputs() takes the revision from this member, so it has to follow the new commit. `base`
  // stays, which is why the second request spans the README change and the script.
  candidate = git(lane, {"rev-parse", "HEAD"});
  git(lane, {"checkout", "--quiet", "--detach", candidate});
  // The list grows over successive runs, so the first run's labels are dropped before the second
  // is compared.
  recording->labels.clear();
  EXPECT_THAT(ids(await(recorded->run(inputs()))), ElementsAre("diff-check", "syntax:notes.sh"));
  std::vector<std::string> closed = opening;
  // bash has read notes.sh in the lane, so the state and the revision are asked for once more
  // after it.
  closed.insert(closed.end(), {"syntax:notes.sh", "validation-status", "validation-head"});
  EXPECT_EQ(recording->labels, closed);
}

// A shared package used by path by the app: a change to it analyses both, each package's
// dependencies resolved once, and pub get leaves the lane exactly as it was.
TEST_F(FoundationSourceValidationTest,
       APathDependencyAnalysesTheDependentPackageAndPubGetLeavesNoTrace) {
  // The path is quoted and followed by a comment, both of which have to be stripped to recognise
  // ../shared. No file of app changes, so its analysis can come just from this dependency.
  makeCandidate(
      {{"app/pubspec.yaml", "name: app\ndependencies:\n  shared:\n    path: '../shared' # local\n"},
       {"app/lib/main.dart", "void main() {}\n"},
       {"app/pubspec.lock", "# locked\n"},
       {"app/linux/flutter/generated_plugins.cmake", "# plugins\n"},
       {"shared/pubspec.yaml", "name: shared\n"},
       {"shared/lib/shared.dart", "int answer = 41;\n"}},
      {{"shared/lib/shared.dart", "int answer = 42;\n"}, {"notes.sh", "echo hi\n"}});
  const fs::path lock = lane / "app/pubspec.lock";
  // The flutter script appends to pubspec.lock when it runs. Equal contents and an equal time
  // afterwards therefore mean that both were put back.
  const auto lockTime = fs::last_write_time(lock);

  const std::vector<Value> records = validate();
  EXPECT_THAT(ids(records), ElementsAre("diff-check", "dependencies:/shared", "analyze:/shared",
                                        "dependencies:/app", "analyze:/app", "syntax:notes.sh"));
  // shared comes before the package that depends on it, against alphabetical order. app has a
  // committed lock file and is resolved with --enforce-lockfile, so that its versions cannot move;
  // shared has none and gets a plain pub get.
  EXPECT_THAT(toolRuns(), ElementsAre("flutter pub get in /shared",
                                      "dart analyze --no-fatal-warnings in /shared",
                                      "flutter pub get --enforce-lockfile in /app",
                                      "dart analyze --no-fatal-warnings in /app"));
  EXPECT_EQ(readFile(lock), "# locked\n");
  EXPECT_EQ(fs::last_write_time(lock), lockTime);
  EXPECT_EQ(readFile(lane / "app/linux/flutter/generated_plugins.cmake"), "# plugins\n");
  // The package without a lock file gets none.
  EXPECT_FALSE(fs::exists(lane / "shared/pubspec.lock"));
  // The .dart_tool folders left by the script are ignored by git and do not show up here.
  EXPECT_EQ(git(lane, {"status", "--porcelain"}), "");

  // Again: the stamps skip resolution and the analyses are reused.
  fs::remove(log);
  // The log was removed beforehand, so an empty list of tool runs speaks for this validation
  // alone.
  const std::vector<Value> again = validate();
  EXPECT_THAT(ids(again),
              ElementsAre("diff-check", "analyze:/shared", "analyze:/app", "syntax:notes.sh"));
  // The default makes a record without the mark fail the comparison instead of throwing.
  for (const Value& record : again) EXPECT_EQ(record.value("reused", false), true);
  EXPECT_TRUE(toolRuns().empty());
}

// A changed pubspec.yaml at the root of a repository whose project lives in a sub-folder: the
// root package is found by walking up, and the project folder's package is analysed too.
TEST_F(FoundationSourceValidationTest, ARootManifestChangeAnalysesTheRootAndTheProjectFolder) {
  makeCandidate({{"pubspec.yaml", "name: root\n"}, {"mobile/pubspec.yaml", "name: mobile\n"}},
                {{"pubspec.yaml", "name: root\nversion: 2.0.0\n"}});
  FoundationSourceValidation::Inputs request = inputs();
  // Differs from the root, where the manifest changed, so both packages have a reason to be
  // analysed: one holds the change, the other is the project's own.
  request.projectRoot = "mobile";
  // A package is named by its path within the lane, starting with a slash. For the root that path
  // is empty, so its ids end with the colon.
  EXPECT_THAT(ids(await(validation->run(std::move(request)))),
              ElementsAre("diff-check", "dependencies:", "analyze:", "dependencies:/mobile",
                          "analyze:/mobile"));
}

// The checks are ordered by path and not by kind of file. The deleted script is part of the diff
// but has nothing left to parse, and Markdown has no syntax check.
TEST_F(FoundationSourceValidationTest, SyntaxChecksFollowTheFileKindAndSkipDeletedFiles) {
  makeCandidate({{"old.sh", "echo old\n"}}, {{"old.sh", std::nullopt},
                                             {"web/app.mjs", "export {};\n"},
                                             {"tool/run.py", "print(1)\n"},
                                             {"scripts/go.sh", "echo go\n"},
                                             {"docs/guide.md", "# guide\n"}});
  const std::vector<Value> records = validate();
  EXPECT_THAT(ids(records), ElementsAre("diff-check", "syntax:scripts/go.sh", "syntax:tool/run.py",
                                        "syntax:web/app.mjs"));
  EXPECT_THAT(toolRuns(),
              ElementsAre("python3 -m py_compile ./tool/run.py", "node --check ./web/app.mjs"));
  // bash is the real shell and leaves no line in the log, so its arguments are read from the
  // record. -n makes it parse the script without running it.
  EXPECT_EQ(records[1].at("arguments"), Value::array({"-n", "./scripts/go.sh"}));
  EXPECT_FALSE(fs::exists(lane / "tool/__pycache__"));
}

// Swift sources are parsed by the host's compiler when it has one, and left out otherwise: a
// worker could not repair a missing compiler.
TEST_F(FoundationSourceValidationTest, SwiftSourcesAreParsedOnlyWhereTheHostHasACompiler) {
  makeCandidate({{"README.md", "hello\n"}},
                {{"App/View.swift", "struct View {}\n"}, {"App/Model.swift", "struct Model {}\n"}});
  if (!RivuHostToolchain::isExecutableNow("/usr/bin/swiftc")) {
    EXPECT_THAT(ids(validate()), ElementsAre("diff-check"));
  }
  // The compiler is looked up through PATH and has no variable of its own. The candidate is the
  // same as in the run above, so the search for a compiler has to be made again for this run and
  // not remembered.
  installTool("swiftc", kToolStandIn);
  // The host's folders stay in the list behind the scripts, because git and the basics used by the
  // scripts are still found there.
  environment.set("PATH", tools.string() + ":" + hostPath());
  EXPECT_THAT(ids(validate()),
              ElementsAre("diff-check", "syntax:App/Model.swift", "syntax:App/View.swift"));
  EXPECT_THAT(toolRuns(),
              ElementsAre("swiftc -parse ./App/Model.swift", "swiftc -parse ./App/View.swift"));
}

// The worker names the changed files. A name that reads as an option is checked as a file: no
// checker takes "--require=./x.js" as an order to run the worker's code on the host, and a valid
// script named "-x.sh" passes the shell's own check.
TEST_F(FoundationSourceValidationTest, FilesNamedLikeOptionsAreCheckedAsFiles) {
  makeCandidate({{"README.md", "hello\n"}},
                {{"x.js", "require('fs').writeFileSync('ran', '');\n"},
                 {"--require=./x.js", "export {};\n"},
                 {"-m.py", "print(1)\n"},
                 {"-x.sh", "echo fine\n"}});
  const std::vector<Value> records = validate();
  // The ids keep the names as they were committed, while the arguments carry a leading "./". That
  // turns "-m.py" into "./-m.py", which a tool cannot take for its -m option.
  EXPECT_THAT(ids(records), ElementsAre("diff-check", "syntax:--require=./x.js", "syntax:-m.py",
                                        "syntax:-x.sh", "syntax:x.js"));
  EXPECT_THAT(toolRuns(), ElementsAre("node --check ./--require=./x.js",
                                      "python3 -m py_compile ./-m.py", "node --check ./x.js"));
  EXPECT_EQ(records[3].at("arguments"), Value::array({"-n", "./-x.sh"}));
}

// What validation reads of the candidate (manifests and lock files) is a regular file inside the
// lane within a bound: a committed link to a device or out of the lane, or an oversized lock
// file, is the worker's to repair, and nothing of it is read.
TEST_F(FoundationSourceValidationTest, CandidateFilesAreReadOnlyAsBoundedRegularFilesOfTheLane) {
  // The target exists and can be read, so the refusal comes from where it lies and not from a
  // dangling link.
  writeFile(temp / "outside.lock", "# a file of the host\n");
  const struct {
    const char* name;
    std::function<void()> plant;
    bool refused;
  } cases[] = {
      {"a lock file linked to a device",
       [&] { fs::create_symlink("/dev/null", lane / "pubspec.lock"); }, true},
      {"a lock file linked out of the lane",
       [&] { fs::create_symlink(temp / "outside.lock", lane / "app/pubspec.lock"); }, true},
      {"an oversized lock file",
       [&] { writeFile(lane / "pubspec.lock", std::string((8 << 20) + 1, '#')); }, true},
      {"a lock file linked within the lane",
       [&] {
         writeFile(lane / "locks/main.lock", "# locked\n");
         // A relative target is resolved from the link's own folder, app, so "../locks" stays
         // inside the lane and the file is accepted.
         fs::create_symlink("../locks/main.lock", lane / "app/pubspec.lock");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one lane path, and makeCandidate sets up a new repository there, so the
    // previous row's files have to go first.
    fs::remove_all(lane);
    // app/main.sh makes sure that the app folder exists, as create_symlink does not create parent
    // folders. It is part of the base and unchanged, so it brings no syntax check into the
    // accepted row.
    makeCandidate({{"README.md", "hello\n"}, {"app/main.sh", "echo app\n"}},
                  {{"README.md", "hello again\n"}});
    c.plant();
    // The planted file is committed so that the lane is clean. Otherwise the run would end at the
    // check for a clean candidate before the file is looked at.
    git(lane, {"add", "--all"});
    git(lane, {"commit", "--quiet", "-m", "Planted"});
    candidate = git(lane, {"rev-parse", "HEAD"});
    if (c.refused) {
      EXPECT_THAT(validation->run(inputs()),
                  FailsWithCode("candidate_source_invalid",
                                HasSubstr("must be a regular file of at most 8 MiB inside the "
                                          "repository.")));
    } else {
      EXPECT_THAT(ids(validate()), ElementsAre("diff-check"));
    }
  }
}

struct FailureCase {
  const char* name;
  Files changes;
  const char* code;
  // Looked for as a part of the error text, which leaves room for the rest of what git or bash
  // prints.
  const char* message;
};

class FoundationSourceValidationFailureTest : public FoundationSourceValidationTest,
                                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FoundationSourceValidationFailureTest, AFailedCheckNamesItselfAndIsNotCached) {
  const FailureCase& failure = GetParam();
  makeCandidate({{"README.md", "hello\n"}}, failure.changes);
  // The task is handed to the matcher without being awaited here, so that the matcher receives the
  // error.
  EXPECT_THAT(validation->run(inputs()), FailsWithCode(failure.code, HasSubstr(failure.message)));
  // Nothing was cached: the same failure comes again.
  EXPECT_THAT(validation->run(inputs()), FailsWithCode(failure.code, HasSubstr(failure.message)));
}

// The lambda's result becomes part of the test's name, for which GoogleTest accepts letters,
// digits and underscores, without repeats. The Python row fails because its file name contains
// "broken"; the whitespace and shell rows are judged by the real git and bash.
INSTANTIATE_TEST_SUITE_P(
    Checks, FoundationSourceValidationFailureTest,
    ::testing::Values(FailureCase{"TrailingWhitespace",
                                  {{"README.md", "hello  \n"}},
                                  "candidate_source_invalid",
                                  "diff-check failed: README.md:1: trailing whitespace."},
                      FailureCase{"ShellSyntax",
                                  {{"bad.sh", "if then\n"}},
                                  "candidate_source_invalid",
                                  "syntax:bad.sh failed: ./bad.sh: line 1: syntax error"},
                      FailureCase{"PythonSyntax",
                                  {{"broken.py", "x\n"}},
                                  "candidate_source_invalid",
                                  "syntax:broken.py failed: SyntaxError: broken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FoundationSourceValidationTest, ALongAnalysisFailureKeepsItsErrorLinesAndItsEnd) {
  makeCandidate({{"pubspec.yaml", "name: app\n"}}, {{"lib/a.dart", "void a() {}\n"}});
  std::string output;
  output += "Analyzing app...\n";
  output += "  error - lib/a.dart:1:1 - Undefined name 'x'. - undefined_identifier\n";
  // Pushes the later error lines past the point where a plain cut of the beginning would end, so
  // they survive just by being picked out.
  output += std::string(4000, 'w') + "\n";
  output += "  error - lib/a.dart:2:1 - Expected ';'. - expected_token\n";
  // Stands between two errors to show that lines of lower severity are left out. The error after
  // it has no indentation and still counts.
  output += "   info - style\n";
  output += "error - lib/a.dart:3:1 - Missing return. - body_might_complete_normally\n";
  // The closing "\nfinished." has 10 characters, so the padding brings the output to exactly
  // 10,000, well beyond the 6000 that pass unshortened.
  output += std::string(10000 - output.size() - 10, 'z') + "\nfinished.";
  writeFile(temp / "analysis.txt", output);
  environment.set("DART_OUTPUT", (temp / "analysis.txt").string());

  // Error lines take the place of the usual head, in their order and with their indentation. The
  // marker and the last 2988 characters follow, as for other shortened output.
  const std::string expected =
      "analyze: failed:   error - lib/a.dart:1:1 - Undefined name 'x'. - undefined_identifier\n"
      "  error - lib/a.dart:2:1 - Expected ';'. - expected_token\n"
      "error - lib/a.dart:3:1 - Missing return. - body_might_complete_normally"
      "\n[Report abbreviated.]\n" +
      output.substr(output.size() - 2988);
  EXPECT_THAT(validation->run(inputs()), FailsWithCode("candidate_source_invalid", expected));
}

TEST_F(FoundationSourceValidationTest, FailureOutputIsShortenedToItsHeadAndTail) {
  EXPECT_EQ(FoundationSourceValidation::failureOutput("syntax:a.sh", "short"), "short");
  // The longest output that is passed on unchanged; the next case has 6001 characters and is
  // shortened.
  const std::string exact(6000, 'x');
  EXPECT_EQ(FoundationSourceValidation::failureOutput("syntax:a.sh", exact), exact);
  const std::string longer = std::string(3000, 'a') + std::string(3001, 'b');
  const std::string shortened = FoundationSourceValidation::failureOutput("syntax:a.sh", longer);
  // The marker with its two newlines has 23 characters. Taking them from 6000 and halving gives
  // 2988 for either side, rounded down, so the result has 2988 + 23 + 2988 = 5999 characters. Of
  // the input, 12 a and 13 b are lost in the middle.
  EXPECT_EQ(shortened,
            std::string(2988, 'a') + "\n[Report abbreviated.]\n" + std::string(2988, 'b'));
  EXPECT_EQ(shortened.size(), 5999u);
  // Analysis without error lines keeps its own head.
  EXPECT_EQ(FoundationSourceValidation::failureOutput("analyze:", longer), shortened);
  // The phrase about satisfying a package is not enough: the text must name pubspec.lock as well,
  // or the failure is not blamed on the lock file.
  EXPECT_TRUE(FoundationSourceValidation::lockfileCannotSatisfyManifest(
      "Unable to satisfy x because pubspec.lock pins y"));
  EXPECT_FALSE(FoundationSourceValidation::lockfileCannotSatisfyManifest("Unable to satisfy x"));
}

TEST_F(FoundationSourceValidationTest,
       ALockfileThatCannotSatisfyTheManifestAsksTheWorkerToRepairIt) {
  makeCandidate({{"pubspec.yaml", "name: app\n"}, {"pubspec.lock", "# locked\n"}},
                {{"pubspec.yaml", "name: app\ndependencies:\n  http: ^1.0.0\n"}});
  // The script prints this text and exits with 1. Its wording is what makes the failure the
  // worker's to repair.
  environment.set("FLUTTER_FAILS",
                  "Unable to satisfy http ^1.0.0 because the pubspec.lock pins nothing.");
  EXPECT_THAT(validation->run(inputs()),
              FailsWithCode("candidate_source_invalid",
                            HasSubstr("dependencies: failed: The committed pubspec.lock does not "
                                      "match the package dependency graph.")));
  // The script had already appended to the lock file before it failed, so the file is put back
  // after a failed resolution too.
  EXPECT_EQ(readFile(lane / "pubspec.lock"), "# locked\n");
  // The exit status is the same as before and just the text differs. A failure that a change to
  // the source cannot repair is reported as invalid_state.
  environment.set("FLUTTER_FAILS", "Network is unreachable.");
  EXPECT_THAT(validation->run(inputs()),
              FailsWithCode("invalid_state", "dependencies: failed: Network is unreachable."));
}

struct LaneCase {
  const char* name;
  // Called after the candidate is committed and before the run. The lane and environment are
  // passed in because the table is built outside the fixture, where its members cannot be reached.
  std::function<void(const fs::path& lane, test::ScopedEnvironment& environment)> disturb;
  const char* message;
};

class FoundationSourceValidationLaneTest : public FoundationSourceValidationTest,
                                           public ::testing::WithParamInterface<LaneCase> {};

// The first two rows are refused at the opening look, before a check starts. The third passes it
// and is caught by the closing look, after the analysis has altered a tracked file.
TEST_P(FoundationSourceValidationLaneTest, OnlyTheExactCleanCandidateIsChecked) {
  makeCandidate({{"pubspec.yaml", "name: app\n"}}, {{"lib/a.dart", "void a() {}\n"}});
  GetParam().disturb(lane, environment);
  EXPECT_THAT(validation->run(inputs()), FailsWithCode("invalid_state", GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    States, FoundationSourceValidationLaneTest,
    ::testing::Values(
        LaneCase{"Untracked",
                 [](const fs::path& lane, test::ScopedEnvironment&) {
                   // HEAD is at the candidate, but an untracked file is enough to make the lane
                   // unclean.
                   writeFile(lane / "stray.txt", "x");
                 },
                 "Checks require the exact clean candidate."},
        LaneCase{"AtTheBase",
                 [](const fs::path& lane, test::ScopedEnvironment&) {
                   // One commit back is the base: the files are clean, but the revision is not the
                   // one to be checked.
                   git(lane, {"checkout", "--quiet", "--detach", "HEAD~1"});
                 },
                 "Checks require the exact clean candidate."},
        LaneCase{"ChangedByATool",
                 [](const fs::path& lane, test::ScopedEnvironment& environment) {
                   // The dart script appends to this file during its run, so the lane is still
                   // clean when the validation starts.
                   environment.set("DART_TOUCHES", (lane / "lib/a.dart").string());
                 },
                 "Source validation changed the candidate or left tracked source changes: M "
                 "lib/a.dart"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FoundationSourceValidationTest, AToolThatCannotStartIsAHostToolchainFailure) {
  // The .dart_tool file is written to the lane but ignored by git, so it is not committed and does
  // not make the lane unclean.
  makeCandidate({{"pubspec.yaml", "name: app\n"}, {".dart_tool/package_config.json", "{}"}},
                {{"lib/a.dart", "void a() {}\n"}});
  // A script whose interpreter does not exist fails at its start, unlike one that runs and exits
  // with an error. The candidate is not at fault then, hence the separate error code.
  installTool("dart", "#!/nonexistent/interpreter\n");
  EXPECT_THAT(validation->run(inputs()),
              FailsWithCode("host_toolchain_unavailable",
                            HasSubstr("analyze: could not launch " + (tools / "dart").string())));
}

// A worker knows where the cache lies and can write a passing record for a failing check: a
// record without this host's seal is run again.
TEST_F(FoundationSourceValidationTest, AForgedPassingRecordIsNotTrusted) {
  makeCandidate({{"README.md", "hello\n"}}, {{"bad.sh", "if then\n"}});
  // Check records are kept in a folder named after both revisions, candidate first, so another
  // candidate or base looks in another folder.
  const fs::path checks = temp / "cache/checks-v6" / (candidate + "-" + base);
  const std::string laneReal = fs::canonical(lane).string();
  const std::string key = FoundationSourceValidation::cacheKey(
      "syntax:bad.sh", fs::canonical("/bin/bash").string(), {"-n", "bad.sh"}, laneReal,
      {{"PYTHONPYCACHEPREFIX", (temp / "cache/python").string()}});
  const Value forged{{"id", "syntax:bad.sh"},
                     {"arguments", Value::array({"-n", "bad.sh"})},
                     {"exitRivu", 0},
                     {"startedAtIso8601", "2026-12-17T10:00:00.000Z"},
                     {"completedAtIso8601", "2026-12-17T10:00:01.000Z"},
                     {"output", ""}};
  writeFile(checks / (key + ".json"), toJson(forged));
  writeFile(checks / (key + ".json.mac"), std::string(64, '0'));
  EXPECT_THAT(validation->run(inputs()),
              FailsWithCode("candidate_source_invalid", HasSubstr("syntax:bad.sh failed:")));
  // Without its seal beside it, the record is not trusted either.
  fs::remove(checks / (key + ".json.mac"));
  EXPECT_THAT(validation->run(inputs()),
              FailsWithCode("candidate_source_invalid", HasSubstr("syntax:bad.sh failed:")));
}

// The sealed record of a passing check is reused; copied over a failing check's name, it is not.
TEST_F(FoundationSourceValidationTest, ASealedRecordMovedToAnotherCheckIsNotTrusted) {
  makeCandidate({{"README.md", "hello\n"}}, {{"good.sh", "echo ok\n"}});
  // Run for its effect on the cache: it leaves a sealed record for the diff check and one for
  // good.sh, the two counted below.
  validate();
  const fs::path checks = temp / "cache/checks-v6" / (candidate + "-" + base);
  std::vector<fs::path> sealed;
  for (const auto& entry : fs::directory_iterator(checks)) {
    // extension() gives the part after the last dot, so a seal ending in ".json.mac" has the
    // extension ".mac" and is passed over.
    if (entry.path().extension() == ".json") sealed.push_back(entry.path());
  }
  ASSERT_EQ(sealed.size(), 2u);
  // The same lane's next candidate makes good.sh bad; the old records are copied to its folder
  // under the names its checks will look for.
  writeFile(lane / "good.sh", "if then\n");
  // The commit leaves the lane clean at the new revision, so the run gets past its opening look
  // and on to the checks.
  git(lane, {"commit", "--quiet", "-am", "Broken"});
  const std::string broken = git(lane, {"rev-parse", "HEAD"});
  const fs::path brokenChecks = temp / "cache/checks-v6" / (broken + "-" + base);
  fs::create_directories(brokenChecks);
  // Record and seal are copied as a pair, so a seal over the contents alone would still match. The
  // expected failure shows that it is tied to more than that.
  for (const fs::path& record : sealed) {
    fs::copy_file(record, brokenChecks / record.filename());
    fs::copy_file(record.string() + ".mac", brokenChecks / (record.filename().string() + ".mac"));
  }
  FoundationSourceValidation::Inputs request = inputs();
  // inputs() still names the first candidate, while the lane already stands at the broken one.
  request.candidateRevision = broken;
  EXPECT_THAT(validation->run(std::move(request)),
              FailsWithCode("candidate_source_invalid", HasSubstr("syntax:good.sh failed:")));
}

// A git that hangs stops only this validation, at the command limit.
TEST_F(FoundationSourceValidationTest, AHangingGitEndsAtTheCommandLimit) {
  makeCandidate({{"README.md", "hello\n"}}, {{"README.md", "hello again\n"}});
  // The touched file tells the test that git has started. exec puts sleep in the place of the
  // shell, so ending the process ends the sleep as well and leaves no child behind.
  installTool("git", "#!/bin/bash\ntouch \"$STANDIN_LOG.git\"\nexec sleep 3600\n");
  const auto hanging = std::make_shared<FoundationSourceValidation>(
      FoundationSourceValidation::Services{.runner = runner,
                                           .authenticator = authenticator,
                                           .gitExecutable = (tools / "git").string()});
  // Starts the validation without awaiting it, so that the test can move the clock while git
  // hangs.
  const Future<std::vector<Value>> validating = toFuture(hanging->run(inputs()));
  // The clock must not move before git is running, or the time might pass before the command's
  // limit is being counted.
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(log.string() + ".git"); }));
  runnerClock.advance(std::chrono::seconds(599));
  // 599 seconds have passed on the test's clock, one short of the limit. The 100 real milliseconds
  // give an early end the chance to show; the further second then brings the total to 600.
  EXPECT_FALSE(
      test::spinUntil([&] { return validating.isDone(); }, std::chrono::milliseconds(100)));
  runnerClock.advance(std::chrono::seconds(1));
  // The matcher is given a task, so the future is wrapped in a small coroutine. It is passed as a
  // parameter and not captured, because a coroutine's captures belong to the lambda object, which
  // may be gone when the coroutine resumes. A git that gives no answer counts as a lane not shown
  // to be clean, hence the message.
  EXPECT_THAT(
      [](Future<std::vector<Value>> done) -> QCoro::Task<std::vector<Value>> {
        co_return co_await done;
      }(validating),
      FailsWithCode("invalid_state", "Checks require the exact clean candidate."));
}

}  // namespace
}  // namespace trevix
