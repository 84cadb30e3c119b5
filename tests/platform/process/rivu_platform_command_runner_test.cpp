/*
 * Runs real shell programs through RivuProcessCommandRunner and checks the result: exit code,
 * output as text and bytes, and which of several causes ended the run. Commands that end without
 * help from the clock go through run(); the others are held in a PendingTask while the test
 * advances the manual clock or completes the owner's future. Scripts write marker and process id
 * files, and a test waits for these before it moves time, because the programs run in real time
 * and the limits do not. The last test only constructs commands.
 */
#include "platform/process/rivu_platform_command_runner.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/pending_task.h"
#include "platform/process_probe.h"
#include "platform/process/process_table.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::PendingTask;
using test::isGone;
using test::isZombie;
using test::readPid;
using test::spinUntil;
using test::ThrowsCode;

class RunnerTest : public ::testing::Test {
 protected:
  RivuPlatformCommand shell(const std::string& script,
                            RivuPlatformCommand::Settings settings = {}) {
    return RivuPlatformCommand("test-shell", "/bin/sh", {"-c", script}, std::move(settings));
  }
  // Nothing advances the manual clock here, so a command must end by itself, be stopped by its
  // owner or pass its output limit; a time-out would never come.
  RivuPlatformCommandResult run(RivuPlatformCommand command) {
    return test::runTask(runner.run(std::move(command)), 20s);
  }
  bool exists(const std::string& name) { return std::filesystem::exists(temp / name); }
  std::string path(const std::string& name) { return (temp / name).string(); }
  // A shell step that publishes `value` in the named file whole, so that a reader that sees the
  // file never reads it empty or half written.
  std::string publish(const std::string& value, const std::string& name) {
    return "echo " + value + " > " + path(name) + ".tmp && mv " + path(name) + ".tmp " + path(name);
  }

  // Moves time in steps until the run ends, whatever timers it holds at each moment.
  RivuPlatformCommandResult driveToEnd(PendingTask<RivuPlatformCommandResult>& pending,
                                       Duration step) {
    for (int i = 0; i < 200 && !pending.isDone(); ++i) {
      clock.advance(step);
      spinUntil([&] { return pending.isDone(); }, 50ms);
    }
    return pending.finish();
  }

  test::TempDir temp;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuProcessCommandRunner runner{clock, table};
};

TEST_F(RunnerTest, ExitCodesAreJudgedByTheAcceptedSet) {
  // Success follows the set and not the number: 44 passes because its row names it, while 1 fails
  // against the same set.
  const struct {
    int exit;
    std::set<int> accepted;
    bool succeeded;
  } rows[] = {{0, {0}, true}, {44, {0, 44}, true}, {1, {0, 44}, false}, {3, {0}, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exit);
    const auto result =
        run(shell("echo out; echo err >&2; exit " + std::to_string(row.exit),
                  PlatformCommandSettings().withAcceptedExitCodes(row.accepted)));
    EXPECT_EQ(result.exitCode, row.exit);
    EXPECT_EQ(result.succeeded(), row.succeeded);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.stoppedByOwner);
    EXPECT_FALSE(result.startFailure);
    EXPECT_LE(result.startedAt, result.completedAt);
  }
}

TEST_F(RunnerTest, AMissingExecutableIsAStartFailureNotAnException) {
  const auto result = run(RivuPlatformCommand("missing", temp.path().string() + "/nope", {"x"}));
  ASSERT_TRUE(result.startFailure.has_value());
  EXPECT_EQ(*result.startFailure, "No such file or directory");
  // Nothing ran, so there is no exit code at all, and succeeded() has to count that as a failure.
  // A caller must check that a code is present before it reads one.
  EXPECT_FALSE(result.exitCode);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.stoppedByOwner);
  EXPECT_FALSE(result.succeeded());

  const auto badFolder = run(
      shell("true", PlatformCommandSettings().withWorkingDirectory(path("no-such-folder"))));
  ASSERT_TRUE(badFolder.startFailure.has_value());
  EXPECT_NE(badFolder.startFailure->find("no-such-folder"), std::string::npos);
}

TEST_F(RunnerTest, EnvironmentWorkingFolderArgumentsAndInput) {
  // After the script, sh takes the word name as $0, so the text with spaces is $1. It arrives as
  // one argument, and its $(not run) stays plain text because a shell does not run what comes out
  // of a variable.
  const auto result = run(RivuPlatformCommand(
      "env", "/bin/sh",
      {"-c", "printf '%s|' \"$TREVIX_TEST_VALUE\" \"$HOME\" \"$1\" \"$(pwd)\"; cat", "name",
       "two words; $(not run)"},
      PlatformCommandSettings()
          .withEnvironment({{"TREVIX_TEST_VALUE", "given"}, {"HOME", "/replaced"}})
          .withWorkingDirectory(temp.path().string())));
  EXPECT_TRUE(result.succeeded());
  // Nothing reaches standard input: cat ends at once.
  EXPECT_EQ(result.standardOutput,
            "given|/replaced|two words; $(not run)|" + temp.path().string() + "|");
}

TEST_F(RunnerTest, OutputIsDrainedAsBytesAndBadUtf8IsNotSuccess) {
  // The shell's printf turns \377 and \376 into the bytes FF and FE, which cannot occur in UTF-8.
  // The bytes are kept as they came, and the text shows the replacement character EF BF BD in
  // their place. Exit code 0 is accepted, yet succeeded() is false because the text no longer says
  // what the program wrote.
  const auto result = run(shell("printf 'ok\\377 tail'; printf 'e\\376' >&2; exit 0"));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutputBytes(), "ok\xff tail");
  EXPECT_EQ(result.standardErrorBytes(), "e\xfe");
  EXPECT_EQ(result.standardOutput, "ok\xEF\xBF\xBD tail");
  EXPECT_TRUE(result.outputDecodingFailed);
  EXPECT_TRUE(result.exitAccepted());
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.standardError,
            "e\xEF\xBF\xBD\nStandard output is not valid UTF-8.\nStandard error is not valid "
            "UTF-8.\n");

  // Three million bytes are far more than a pipe holds, so the program can finish only if its
  // output is read while it runs. The echo adds one line break, which makes 3000001.
  const auto big = run(shell("head -c 3000000 /dev/zero | tr '\\000' a; echo; echo done >&2"));
  EXPECT_TRUE(big.succeeded());
  EXPECT_EQ(big.standardOutput.size(), 3000001u);
  EXPECT_EQ(big.standardError, "done\n");
}

TEST_F(RunnerTest, ACancellationThatAlreadyFiredStillStartsThenStops) {
  // The owner's future may complete normally or with an error; either way it means stop, and the
  // error itself does not come out of the run.
  for (bool withError : {false, true}) {
    SCOPED_TRACE(withError);
    Completer<> owner;
    if (withError) {
      owner.completeError(std::make_exception_ptr(Error("stopped", "Stopped.")));
    } else {
      owner.complete();
    }
    const auto result = run(shell("echo started > " + path("started") + "; exec sleep 30",
                                  PlatformCommandSettings().withCancellation(owner.future())));
    EXPECT_TRUE(result.stoppedByOwner);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    ASSERT_TRUE(result.exitCode);
    // An end by a signal is given as the negative number of that signal, here -15. The exec in the
    // script makes sleep the direct child, so the status is that of the signalled process itself.
    EXPECT_EQ(*result.exitCode, -SIGTERM);
    EXPECT_TRUE(result.standardError.ends_with("Command stopped by its execution owner.\n"));
  }
}

TEST_F(RunnerTest, StoppingDuringARunEndsTheWholeTree) {
  Completer<> owner;
  // The tree has two levels: one sleep belongs to the outer shell and one to an inner shell. The
  // single quotes leave $! for the inner shell to fill in, so file b names the deeper sleep and
  // shows that the stop reaches past direct children.
  PendingTask<RivuPlatformCommandResult> pending(runner.run(
      shell("sleep 30 & " + publish("$!", "a") + "; sh -c 'sleep 30 & " + publish("$!", "b") +
                "; wait' & echo ready > " + path("ready") + "; wait",
            PlatformCommandSettings().withCancellation(owner.future()))));
  ASSERT_TRUE(spinUntil([&] { return exists("ready") && exists("a") && exists("b"); }));
  const pid_t a = readPid(temp / "a");
  const pid_t b = readPid(temp / "b");
  // Seeing the process alive first gives the later check for its absence a meaning.
  EXPECT_FALSE(isGone(a));
  owner.complete();
  const auto result = pending.finish();
  EXPECT_TRUE(result.stoppedByOwner);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(spinUntil([&] { return isGone(a) && isGone(b); }, 5s));
  // A stop that comes after the end changes nothing.
  Completer<> late;
  const auto finished =
      run(shell("true", PlatformCommandSettings().withCancellation(late.future())));
  late.complete();
  EXPECT_FALSE(finished.stoppedByOwner);
}

TEST_F(RunnerTest, AProgramThatIgnoresTermIsKilledAfterTheGrace) {
  const struct {
    const char* name;
    PlatformCommandSettings settings;
    Duration grace;
  } rows[] = {
      {"the default grace", PlatformCommandSettings().withTimeout(5s),
       RivuProcessCommandRunner::kInterruptGrace},
      {"a grace of the command's", PlatformCommandSettings().withTimeout(5s).withInterruptGrace(3s),
       3s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one temporary folder. A marker left by the row before would satisfy the waits
    // below at once, before the new program has set its trap.
    std::filesystem::remove(temp / "term");
    std::filesystem::remove(temp / "ready");
    // The trap only writes a file, so the loop survives SIGTERM. A shell runs a trap after its
    // current command has ended, and the short sleeps keep that delay small.
    PendingTask<RivuPlatformCommandResult> pending(
        runner.run(shell("trap 'echo term > " + path("term") + "' TERM; echo ready > " +
                             path("ready") + "; while :; do sleep 0.05; done",
                         row.settings)));
    ASSERT_TRUE(spinUntil([&] { return exists("ready"); }));
    // Four of the five seconds pass, and neither an end nor a signal may be seen. The second added
    // below completes the five.
    clock.advance(4s);
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(pending.isDone());
    EXPECT_FALSE(exists("term"));
    clock.advance(1s);  // the time-out: TERM to the tree, which this program survives
    ASSERT_TRUE(spinUntil([&] { return exists("term"); }));
    spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(pending.isDone());
    // The grace counts from the SIGTERM, not from the start. With a grace of 3s the program must
    // still be running at 7.999s and is killed at 8s.
    clock.advance(row.grace - 1ms);
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(pending.isDone());
    clock.advance(1ms);
    const auto result = pending.finish();
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.stoppedByOwner);
    // The kill is a result of the time-out, so both show: timedOut is set and the exit code is -9.
    EXPECT_EQ(result.exitCode, -SIGKILL);
    EXPECT_FALSE(result.succeeded());
  }
}

TEST_F(RunnerTest, OutputLeftOpenByWhatTheProgramStartedGetsAGraceThenItsGroupEnds) {
  // The shell exits by itself in both rows, but the background process keeps its output open, so
  // the run cannot end yet. A process that yields to SIGTERM goes when the output grace is over;
  // one that ignores it lasts one interrupt grace longer.
  const struct {
    const char* name;
    std::string background;  // keeps the output open after the shell exits
    Duration afterGrace;     // how much more time ends it
  } rows[] = {
      {"stops on TERM", "sleep 30", 0s},
      {"ignores TERM", "sh -c \"trap '' TERM; " + publish("ignoring", "trap") + "; exec sleep 30\"",
       RivuProcessCommandRunner::kInterruptGrace},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(temp / "background");
    std::filesystem::remove(temp / "trap");
    std::filesystem::remove(temp / "shell");
    // The time-out is set beyond both graces, so it is not what ends the run. Code 3 is accepted
    // to show that the shell's own exit decides the result, whatever happens to the background
    // process.
    PendingTask<RivuPlatformCommandResult> pending(
        runner.run(shell(row.background + " & " + publish("$!", "background") + "; " +
                             publish("$$", "shell") + "; echo out; echo err >&2; exit 3",
                         PlatformCommandSettings().withTimeout(60s).withAcceptedExitCodes({3}))));
    ASSERT_TRUE(spinUntil([&] { return exists("background") && exists("shell"); }));
    // Without this wait SIGTERM could arrive before the background shell ignores it, and the row
    // would end like the first one.
    if (row.afterGrace > 0s) {
      ASSERT_TRUE(spinUntil([&] { return exists("trap"); }));
    }
    // In the second row $! names the background shell, and exec keeps that id for sleep, so in
    // both rows this is the process that holds the output open.
    const pid_t background = readPid(temp / "background");
    // The shell exits at once (its exit is seen but not yet collected, so it stays a zombie);
    // its output stays open in the background process. The grace starts once the exit is seen.
    const pid_t shellPid = readPid(temp / "shell");
    ASSERT_TRUE(spinUntil([&] { return isZombie(shellPid); }));
    spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(pending.isDone());
    clock.advance(RivuProcessCommandRunner::kOutputGrace - 1ms);
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(pending.isDone());
    EXPECT_FALSE(isGone(background));
    // The millisecond completes the output grace. In the second row the interrupt grace is added
    // in the same step.
    clock.advance(1ms + row.afterGrace);
    const auto result = pending.finish();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.timedOut);
    // Ending the leftover group does not count against the command: the shell gave an accepted
    // code and the output is complete.
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_TRUE(spinUntil([&] { return isGone(background); }, 5s));
  }
}

TEST_F(RunnerTest, OutputIsHeldOnceAsTextAndBytes) {
  // Valid output near the limit, and a note after standard error: the bytes are the texts' own
  // storage, not a second copy; only a stream that is not UTF-8 keeps its bytes apart.
  const auto valid = run(shell("head -c 3000000 /dev/zero | tr '\\000' a; printf 'e' >&2; exit 3",
                               PlatformCommandSettings()
                                   .withMaximumOutputBytes(3000001)
                                   .withAcceptedExitCodes({0, 3})));
  // Standard output gives 3000000 bytes and standard error one, which together just meet the limit
  // of 3000001.
  ASSERT_TRUE(valid.succeeded());
  EXPECT_EQ(valid.standardOutputBytes().size(), 3000000u);
  // Equal addresses show that bytes and text are one storage; comparing the contents could not
  // tell a copy from the original.
  EXPECT_EQ(valid.standardOutputBytes().data(), valid.standardOutput.data());
  EXPECT_EQ(valid.standardErrorBytes(), "e");
  EXPECT_EQ(valid.standardErrorBytes().data(), valid.standardError.data());

  // Only standard error has a bad byte here. Its text gains the replacement character and a note,
  // so its bytes must be kept apart to stay what the program wrote, while standard output still
  // shares its storage.
  const auto noted = run(shell("printf 'out'; printf 'err' >&2; printf '\\377' >&2"));
  EXPECT_EQ(noted.standardOutputBytes(), "out");
  EXPECT_EQ(noted.standardOutputBytes().data(), noted.standardOutput.data());
  EXPECT_EQ(noted.standardErrorBytes(), "err\xff");
  EXPECT_EQ(noted.standardError, "err\xEF\xBF\xBD\nStandard error is not valid UTF-8.\n");

  // A result made elsewhere, with texts only, reads them as its bytes.
  RivuPlatformCommandResult made{.command = RivuPlatformCommand("l", "/bin/true", {}),
                                 .standardOutput = "o",
                                 .standardError = "e"};
  EXPECT_EQ(made.standardOutputBytes(), "o");
  EXPECT_EQ(made.standardErrorBytes(), "e");
}

// A stream that is not UTF-8 is kept as its bytes and as the text that reads them: the limit
// covers both, so such output never holds more than the limit (its text is cut, and says so).
TEST_F(RunnerTest, TheLimitCoversBothTheBytesAndTheTextOfOutputThatIsNotUtf8) {
  // The first case holds 3 bytes and 5 of text, so nothing is cut. In the second, 900 bad bytes
  // would need 2700 bytes of text, but 100 are left, room for 33 replacement characters. The third
  // ends inside a three-byte character: its 602 bytes leave 398 for a text of more than 600.
  const struct {
    const char* name;
    const char* script;
    std::size_t bytes;
    bool cut;
  } cases[] = {
      {"a few bad bytes keep their whole text", "printf 'ok\\377'", 3, false},
      {"bad bytes near the limit", "head -c 900 /dev/zero | tr '\\000' '\\377'", 900, true},
      {"text that turns bad at its end",
       "head -c 600 /dev/zero | tr '\\000' a; printf '\\342\\202'", 602, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(shell(c.script, PlatformCommandSettings().withMaximumOutputBytes(1000)));
    // Cutting the text is not the same as passing the limit: the program wrote less than 1000
    // bytes and was not stopped.
    EXPECT_FALSE(result.outputLimitExceeded);
    EXPECT_TRUE(result.exitAccepted());
    EXPECT_TRUE(result.outputDecodingFailed);
    ASSERT_TRUE(result.undecodedStandardOutput.has_value());
    EXPECT_EQ(result.standardOutputBytes().size(), c.bytes);
    const std::string whole = text::sanitizeUtf8(result.standardOutputBytes());
    EXPECT_LE(result.standardOutputBytes().size() + result.standardOutput.size(), 1000u);
    // The shown text must be a beginning of the full one and still valid UTF-8, so the cut may not
    // fall inside a replacement character.
    EXPECT_TRUE(whole.starts_with(result.standardOutput));
    EXPECT_TRUE(text::isValidUtf8(result.standardOutput));
    EXPECT_EQ(result.standardOutput.size() < whole.size(), c.cut);
    EXPECT_EQ(result.standardError.find("Standard output's text was cut to the output limit.") !=
                  std::string::npos,
              c.cut)
        << result.standardError;
  }
}

TEST_F(RunnerTest, OutputBeyondTheLimitStopsTheRunWithAClearFailure) {
  // 600 and 400 bytes make exactly 1000, and the limit itself is still allowed. The zero bytes on
  // standard error are valid UTF-8, so they do not spoil the success.
  const auto within = run(shell("head -c 600 /dev/zero | tr '\\000' a; head -c 400 /dev/zero >&2",
                                PlatformCommandSettings().withMaximumOutputBytes(1000)));
  EXPECT_TRUE(within.succeeded());
  EXPECT_FALSE(within.outputLimitExceeded);
  EXPECT_EQ(within.standardOutputBytes().size() + within.standardErrorBytes().size(), 1000u);

  // 600 and 401 bytes pass the limit by one. The sleep at the end keeps the program alive, so the
  // run can end this soon only if the limit stops it, and no clock step is needed.
  PendingTask<RivuPlatformCommandResult> pending(
      runner.run(shell("head -c 600 /dev/zero | tr '\\000' a; head -c 401 /dev/zero | tr "
                       "'\\000' e >&2; exec sleep 30",
                       PlatformCommandSettings().withMaximumOutputBytes(1000))));
  const auto over = pending.finish();
  EXPECT_TRUE(over.outputLimitExceeded);
  EXPECT_FALSE(over.timedOut);
  EXPECT_FALSE(over.stoppedByOwner);
  EXPECT_EQ(over.exitCode, -SIGTERM);
  EXPECT_FALSE(over.exitAccepted());
  // The limit counts both streams, in whatever order their pieces arrived.
  EXPECT_EQ(over.standardOutputBytes().size() + over.standardErrorBytes().size(), 1000u);
  // Which stream loses the extra byte depends on the order of arrival, so each one is compared
  // with a string of its own length and only the sum is fixed.
  EXPECT_EQ(over.standardOutputBytes(), std::string(over.standardOutputBytes().size(), 'a'));
  EXPECT_EQ(over.standardErrorBytes(), std::string(over.standardErrorBytes().size(), 'e'));
  EXPECT_TRUE(over.standardError.ends_with(
      "Command output exceeded its limit of 1000 bytes; the command was stopped.\n"))
      << over.standardError;

  // A limit of zero is refused when the command is built, before anything is started.
  EXPECT_THROW(
      RivuPlatformCommand("l", "/bin/sh", {}, PlatformCommandSettings().withMaximumOutputBytes(0)),
      RivuPlatformFoundationException);
}

TEST_F(RunnerTest, MessagesFromOutputHonourTheRedactionSettings) {
  const std::string secret = "https://token-1234@git.example.com/team/app.git";
  // Argument indexes count from zero and include the options: -c is 0, the script 1, name 2 and
  // the secret 3. The secret is replaced wherever it turns up in either stream, and the shown text
  // also loses its final line break.
  const auto result = run(RivuPlatformCommand(
      "echo-secret", "/bin/sh",
      {"-c", "echo \"out: $1\"; echo \"fatal: could not read $1\" >&2; exit 1", "name", secret},
      PlatformCommandSettings().withRedactedArgumentIndexes({3})));
  EXPECT_EQ(result.shownStandardError(), "fatal: could not read <redacted>");
  EXPECT_EQ(result.shownStandardOutput(), "out: <redacted>");
  // The failure message prefers standard error and takes it in its shown form, so the secret does
  // not reach it.
  EXPECT_EQ(RivuGitRepositoryOrchestrator::commandFailureMessage(result),
            "fatal: could not read <redacted>");

  // With nothing on standard error, a redacted standard output is never quoted.
  const auto quiet = run(
      RivuPlatformCommand("print-secret", "/bin/sh", {"-c", "echo \"$1\"; exit 1", "name", secret},
                          PlatformCommandSettings().withRedactStandardOutput(true)));
  EXPECT_EQ(quiet.shownStandardOutput(), "");
  EXPECT_EQ(RivuGitRepositoryOrchestrator::commandFailureMessage(quiet),
            "The print-secret command failed.");
  // Here standard error is empty and nothing is marked for redaction, so the failure message
  // quotes standard output. In the run before, the same case had to fall back to a sentence with
  // the command's label.
  const auto plain =
      run(RivuPlatformCommand("print", "/bin/sh", {"-c", "echo \"$1\"; exit 1", "name", "shown"}));
  EXPECT_EQ(RivuGitRepositoryOrchestrator::commandFailureMessage(plain), "shown");
}

TEST(RivuPlatformCommand, ConstructionValidatesInOrder) {
  const auto invalid =
      ThrowsCode("invalid_platform_command", "The platform command definition is invalid.");
  // With one argument the only valid index is 0, so this case tries the first index past the end
  // and the next one a negative index.
  EXPECT_THAT(
      [] {
        RivuPlatformCommand("l", "/bin/sh", {"a"},
                            PlatformCommandSettings().withRedactedArgumentIndexes({1}));
      },
      invalid);
  EXPECT_THAT(
      [] {
        RivuPlatformCommand("l", "/bin/sh", {"a"},
                            PlatformCommandSettings().withRedactedArgumentIndexes({-1}));
      },
      invalid);
  EXPECT_THAT(
      [] { RivuPlatformCommand("l", "/bin/sh", {}, PlatformCommandSettings().withTimeout(0s)); },
      invalid);
  EXPECT_THAT(
      [] {
        RivuPlatformCommand("l", "/bin/sh", {}, PlatformCommandSettings().withInterruptGrace(0s));
      },
      invalid);
  // A label of spaces counts as empty.
  EXPECT_THAT([] { RivuPlatformCommand("   ", "/bin/sh", {}); }, invalid);
  // With no accepted exit code the command could never succeed, so an empty set is refused.
  EXPECT_THAT(
      [] {
        RivuPlatformCommand("l", "/bin/sh", {},
                            PlatformCommandSettings().withAcceptedExitCodes({}));
      },
      invalid);
  // The s suffix keeps the null byte inside the string. A plain literal would be read up to that
  // byte, and the valid argument a would be checked instead.
  EXPECT_THAT(
      [] {
        RivuPlatformCommand("l", "/bin/sh", {"ok", "a\0b"s});
      },
      ThrowsCode("invalid_process_argument", "commandArgument must not contain a null byte."));
  // The executable is checked before the arguments, and both before the definition.
  EXPECT_THAT(
      [] { RivuPlatformCommand(" ", "sh", {"a\0b"s}); },
      ThrowsCode("invalid_absolute_path", "commandExecutable must be an absolute macOS path."));
  // The blank label is a fault too, but the traversal is the one reported, so the working folder
  // is also checked before the definition.
  EXPECT_THAT(
      [] {
        RivuPlatformCommand(" ", "/bin/sh", {},
                            PlatformCommandSettings().withWorkingDirectory("/a/../b"));
      },
      ThrowsCode("unsafe_path_traversal",
                 "commandWorkingDirectory must not contain traversal segments."));

  std::map<std::string, std::string> environment{{"A", "1"}};
  const RivuPlatformCommand command(
      "git-push", "/usr//bin/git/", {"push", "origin", "secret-url"},
      PlatformCommandSettings().withEnvironment(environment).withRedactedArgumentIndexes({2}));
  // The caller's map changes after construction, and the size of 1 below shows that the command
  // has its own copy.
  environment["B"] = "2";
  // The path is normalized: the double slash becomes one and the slash at the end goes.
  EXPECT_EQ(command.executable(), "/usr/bin/git");
  EXPECT_EQ(command.environment().size(), 1u);
  // Redaction changes only the arguments meant for display and keeps their number and order.
  EXPECT_EQ(command.displayArguments(), (std::vector<std::string>{"push", "origin", "<redacted>"}));
  // These are the values a command gets when its settings name none: ten minutes, and 0 as the
  // only accepted code.
  EXPECT_EQ(command.timeout(), 600s);
  EXPECT_EQ(command.acceptedExitCodes(), std::set<int>{0});
}

}  // namespace
}  // namespace trevix
