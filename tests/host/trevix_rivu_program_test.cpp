/*
 * Runs the built program as a child process and judges it from outside, by its output, exit code,
 * inspection socket and the files it leaves. A test of a running program gets an environment
 * rooted in a temporary folder, launches through `startOffscreen`, blocks in `waitForError` until
 * a known line appears, then sends SIGTERM and checks the exit. Reading standard error drains it,
 * so a test collects it in one `seen` buffer that later checks search again. Inspection requests
 * need a start line first, because the socket and token files carry the child's process id in
 * their names.
 */
#include "support/temp_dir.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QLocalSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Generous bounds for a loaded machine; a healthy start takes well under a second.
constexpr int kStartBoundMs = 60'000;
// Also bounds the runs that must end by themselves, such as `--help`, so a program that hangs
// there fails its test after 30 seconds.
constexpr int kExitBoundMs = 30'000;

// GoogleTest builds a new fixture for each test, so tests do not see one another's `folder`. The
// cases looped over inside one test do share it, and what one run leaves there is visible to the
// next.
class TrevixRivuProgramTest : public ::testing::Test {
 protected:
  // The program's environment: its folders in the test's own, nothing of the user's.
  QProcessEnvironment environment() const {
    // Begins with the inherited variables, so the child still finds what it needs from the
    // machine, such as its search paths. An insert below replaces an inherited value of the same
    // name.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = QString::fromStdString(folder.path().string());
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY"),
               root + QStringLiteral("/support"));
    env.insert(QStringLiteral("TREVIX_RIVU_CACHE_DIRECTORY"), root + QStringLiteral("/cache"));
    // The inspection tests look for the socket and token in `trevix-rivu` directly under this same
    // root.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    // An inherited address would lead the child to the session bus of whoever runs the tests.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
  }

  // Reads standard error until `text` shows up or the bound passes.
  static bool waitForError(QProcess& process, const QByteArray& text, QByteArray& seen) {
    // One deadline covers the whole wait: output that keeps coming without `text` does not extend
    // it.
    QDeadlineTimer deadline(kStartBoundMs);
    while (!deadline.hasExpired()) {
      // Appends and never clears, so a text split between two reads is still found. A later call
      // with the same buffer also finds what arrived earlier: if "main window open" and "started"
      // come in one chunk, the second wait returns on its first pass.
      seen += process.readAllStandardError();
      if (seen.contains(text)) return true;
      // Comes after the read and the search, so a program that ends with `text` as its last words
      // still counts as found. One that ends without it fails the wait at once, not after the full
      // minute.
      if (process.state() == QProcess::NotRunning) return false;
      // The read channel stays at its default, standard output, so data on standard error need not
      // end this wait early. Slices of at most 500 ms bring the loop back to look; with 120 ms
      // left the slice is 120 ms.
      process.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 500)));
    }
    return false;
  }

  // Starts the program on the offscreen platform; `support` replaces its data folder.
  void startOffscreen(QProcess& program, const QStringList& arguments = {},
                      const QString& support = {}) const {
    QProcessEnvironment env = environment();
    if (!support.isEmpty()) {
      // Has to follow `environment()`, which already set this name to `root/support`: the
      // environment keeps one value per name, and the last insert wins.
      env.insert(QStringLiteral("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY"), support);
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TREVIX_RIVU_PROGRAM), arguments);
    // A fatal assertion returns from this helper but not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a child that
    // never started.
    ASSERT_TRUE(program.waitForStarted(kStartBoundMs));
  }

  // As a fixture member it outlives the `QProcess` locals of the test bodies. When a test stops
  // early, the `QProcess` destructor kills the child before this folder goes.
  test::TempDir folder;
};

TEST_F(TrevixRivuProgramTest, OpensItsWindowOffscreenOnTheEmbeddedBackendAndQuitsCleanly) {
  QProcess program;
  ASSERT_NO_FATAL_FAILURE(startOffscreen(program));

  QByteArray seen;
  // Both waits share `seen`, so they pass in whichever order the two lines arrive.
  ASSERT_TRUE(waitForError(program, "trevix-rivu: main window open", seen)) << seen.toStdString();
  ASSERT_TRUE(waitForError(program, "trevix-rivu: started", seen)) << seen.toStdString();
  // The embedded backend keeps its data in the user's data folder.
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "support" / "backend"));

  // Kept in a variable because `processId()` is 0 once the child has ended. The last check would
  // then call `kill(0, 0)`, which asks about the test's own process group and succeeds.
  const qint64 pid = program.processId();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  // Also reaps the child. An unreaped process still answers `kill(pid, 0)` with 0, so the check
  // for a leftover process depends on this wait.
  ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
  // Picks up what was printed while quitting, so that the searches for script errors below cover
  // the exit as well as the start.
  seen += program.readAllStandardError();
  // Shows that the program handled SIGTERM and left by itself: a process killed by the signal's
  // default action is reported as CrashExit.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << seen.toStdString();
  EXPECT_EQ(program.exitCode(), 0) << seen.toStdString();
  // A clean start and quit leave no script error or binding loop behind.
  EXPECT_FALSE(seen.contains("TypeError")) << seen.toStdString();
  EXPECT_FALSE(seen.contains("Binding loop")) << seen.toStdString();
  // Nothing of it is left running.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(TrevixRivuProgramTest, AFailedStartKeepsTheWindowOpenWithTheFailureView) {
  // A file where the backend's data folder belongs: the backend cannot open.
  std::filesystem::create_directories(folder.path() / "support");
  // A regular file under the name that the first test finds as a folder after a good start.
  test::writeFile(folder.path() / "support" / "backend", "in the way");
  QProcess program;
  ASSERT_NO_FATAL_FAILURE(startOffscreen(program));

  QByteArray seen;
  ASSERT_TRUE(waitForError(program, "trevix-rivu: start-up failed", seen)) << seen.toStdString();
  EXPECT_EQ(program.state(), QProcess::Running);
  ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
  ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
  seen += program.readAllStandardError();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << seen.toStdString();
  // The failed start does not show in the exit code: ended by SIGTERM while its window is open,
  // the program still returns 0.
  EXPECT_EQ(program.exitCode(), 0) << seen.toStdString();
}

// The window's failure view says which folder could not be used and why; the program keeps it
// open for a retry.
TEST_F(TrevixRivuProgramTest, AFailedStartNamesTheFolderAndItsCauseInTheWindow) {
  const std::filesystem::path root = folder.path();
  std::filesystem::create_directories(root / "support");
  test::writeFile(root / "support" / "backend", "in the way");
  // No folder can be made below a regular file, whatever rights the tests run with. Taking away
  // write permission would not stop a run as root.
  test::writeFile(root / "blocked", "in the way");
  // `said` is searched for within the output, so it may be just the beginning of a sentence, as in
  // the second case, which stops after the colon. The paths are those of this run's temporary
  // folder.
  const struct {
    const char* name;
    std::filesystem::path support;
    std::string said;
  } cases[] = {
      {"the backend's folder is a file", root / "support",
       "The data folder " + (root / "support" / "backend").string() +
           " must be a folder, not a file."},
      // The cause follows in the system's words, which depend on its language.
      {"the data folder cannot be made", root / "blocked" / "support",
       "Could not make the data folder " + (root / "blocked" / "support").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(
        startOffscreen(program, {}, QString::fromStdString(c.support.string())));
    QByteArray seen;
    // Not fatal, unlike the waits in the other tests: after a miss the child is still ended below
    // and the next case still runs.
    EXPECT_TRUE(waitForError(
        program, "start-up failed; the window offers to try again: " + QByteArray(c.said.c_str()),
        seen))
        << seen.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
    EXPECT_EQ(program.exitCode(), 0) << seen.toStdString();
  }
}

// One request line to the inspection socket; its reply line, or empty when none came.
QByteArray askInspection(const std::filesystem::path& socket, const QByteArray& request) {
  // Opens a new connection for each request and bounds both the connecting and the wait for the
  // reply. An empty result contains none of the texts the callers look for, so a socket that does
  // not answer fails their checks.
  QLocalSocket client;
  client.connectToServer(QString::fromStdString(socket.string()));
  if (!client.waitForConnected(kStartBoundMs)) return {};
  // The line break ends the request. The write just queues the bytes; with no event loop running
  // here, the blocking wait below also sends them.
  client.write(request + "\n");
  QDeadlineTimer deadline(kStartBoundMs);
  // Waits for a whole line, since a reply may arrive in pieces.
  while (!client.canReadLine() && !deadline.hasExpired()) {
    client.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 500)));
  }
  // Trimming drops the line break, which lets a caller compare a whole reply exactly, as with
  // `{"result":{}}`.
  return client.canReadLine() ? client.readLine().trimmed() : QByteArray();
}

// Runs the program twice in the same folder, first without the switch and then with it. The
// process id in the file names keeps the two runs apart.
TEST_F(TrevixRivuProgramTest, ServesInspectionOnlyWithItsSwitchOwnerOnlyAndWithTheToken) {
  const std::filesystem::path sockets = folder.path() / "trevix-rivu";
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "with the switch" : "without it");
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(startOffscreen(
        program, asked ? QStringList{QStringLiteral("--inspection")} : QStringList{}));
    QByteArray seen;
    ASSERT_TRUE(waitForError(program, "trevix-rivu: started", seen)) << seen.toStdString();
    const std::string stem = "inspection-" + std::to_string(program.processId());
    const std::filesystem::path socket = sockets / (stem + ".sock");
    const std::filesystem::path token = sockets / (stem + ".token");
    // `asked` is also the expected answer. The check comes after the "started" line, so a missing
    // socket is not merely one that has yet to be made.
    EXPECT_EQ(std::filesystem::exists(socket), asked);
    if (asked) {
      struct stat info {};
      ASSERT_EQ(::stat(socket.c_str(), &info), 0);
      // `st_mode` also holds the file type, which the mask 0777 removes. What is left must be
      // 0600: read and write for the owner, nothing for group and others.
      EXPECT_EQ(info.st_mode & 0777, 0600U);
      std::string secret;
      std::getline(std::ifstream(token), secret);
      // A piece of JSON without its outer braces, so that a token can be put in front of it. The
      // three requests below differ just in that: no token, a wrong one, and the one from the
      // file.
      const QByteArray method = R"("method":"ext.rivu.workspaceSettings","params":{})";
      EXPECT_TRUE(askInspection(socket, "{" + method + "}").contains("Refused"));
      EXPECT_TRUE(askInspection(socket, R"({"token":"nope",)" + method + "}").contains("Refused"));
      // Nobody is signed in: the hook is not even registered yet.
      const QByteArray answered = askInspection(
          socket, R"({"token":")" + QByteArray::fromStdString(secret) + R"(",)" + method + "}");
      // An error alone would not show that the token was accepted, so the next check also rules
      // out the refusal.
      EXPECT_TRUE(answered.startsWith(R"({"error":)")) << answered.toStdString();
      EXPECT_FALSE(answered.contains("Refused")) << answered.toStdString();
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
    seen += program.readAllStandardError();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << seen.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << seen.toStdString();
    // Gone with the program.
    EXPECT_FALSE(std::filesystem::exists(socket));
    // Without the switch both checks hold from the start; with it they show that the files are
    // removed on the way out.
    EXPECT_FALSE(std::filesystem::exists(token));
  }
}

TEST_F(TrevixRivuProgramTest, TheResidentPreviewServiceAnswersItsHookFromTheStart) {
  QProcess program;
  ASSERT_NO_FATAL_FAILURE(startOffscreen(program, {QStringLiteral("--inspection")}));
  QByteArray seen;
  ASSERT_TRUE(waitForError(program, "trevix-rivu: started", seen)) << seen.toStdString();
  const std::string stem = "inspection-" + std::to_string(program.processId());
  const std::filesystem::path socket = folder.path() / "trevix-rivu" / (stem + ".sock");
  std::string secret;
  std::getline(std::ifstream(folder.path() / "trevix-rivu" / (stem + ".token")), secret);
  // Just the command varies, so the three requests concern the same preview: project `app`, ticket
  // `t-1`, owner and session `user`. The closing `"}})` ends the command string, the parameters
  // and the request.
  const auto ask = [&](const char* command) {
    return askInspection(socket, R"({"token":")" + QByteArray::fromStdString(secret) +
                                     R"(","method":"ext.rivu.previewService","params":{)" +
                                     R"("projectId":"app","ticketLabel":"t-1","owner":"user",)" +
                                     R"("session":"user","command":")" + command + R"("}})");
  };
  // Has to be asked before the toggle, while no preview is registered yet and the count is still
  // 0.
  const QByteArray described = ask("describe-all");
  EXPECT_TRUE(described.contains(R"("registryCount":0)")) << described.toStdString();
  // The toggle answers at once with a state in between; its outcome is what `await-user` reports,
  // so the order of these two requests matters.
  EXPECT_TRUE(ask("queue-user-toggle").contains(R"("status":"transitioning")"));
  // The program's own window service creates the preview and starts its engine, which cannot
  // run its preview with nobody signed in: the wish fails with the native side's sentence.
  const QByteArray awaited = ask("await-user");
  EXPECT_TRUE(awaited.contains(R"("status":"error")")) << awaited.toStdString();
  EXPECT_TRUE(awaited.contains(
      R"("failure":"The secondary Qt Quick engine could not start its preview entrypoint.")"))
      << awaited.toStdString();
  EXPECT_FALSE(awaited.contains("bridge-unavailable")) << awaited.toStdString();
  ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
  ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
  EXPECT_EQ(program.exitCode(), 0);
}

// The program as a resident preview's engine: the entry point and its argument, nothing of the
// main engine's start-up.
QStringList previewEngineArguments(const QStringList& entryArguments) {
  // Given an empty list, this yields just the switch and the entry point's name, which is the
  // "arguments are missing" case below.
  return QStringList{QStringLiteral("--entrypoint"),
                     QStringLiteral("trevixRivuPreviewEntrypoint")} +
         entryArguments;
}

TEST_F(TrevixRivuProgramTest, AsAPreviewEngineMissingAndInvalidArgumentsFailWithTheirSentences) {
  struct Case {
    QStringList arguments;
    const char* said;
  };
  // The payloads get further one by one: none, text that is not JSON, JSON that is an array, then
  // an object without an identity. The last case spells out its arguments because the helper
  // always names the real entry point.
  const Case cases[] = {
      {previewEngineArguments({}), "Preview entrypoint arguments are missing."},
      {previewEngineArguments({QStringLiteral("not json")}),
       "Preview entrypoint payload is invalid."},
      {previewEngineArguments({QStringLiteral("[1, 2]")}),
       "Preview entrypoint payload is invalid."},
      // An object without a preview identity is no configuration.
      {previewEngineArguments({QStringLiteral(R"({"revision": 2})")}),
       "Preview identity is unavailable."},
      {{QStringLiteral("--entrypoint"), QStringLiteral("main2"), QStringLiteral("{}")},
       R"(There is no entry point named "main2".)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(startOffscreen(program, c.arguments));
    // No signal is sent: the program has to give up by itself, and standard error is then complete
    // and can be read in one go.
    ASSERT_TRUE(program.waitForFinished(kExitBoundMs));
    const QByteArray error = program.readAllStandardError();
    EXPECT_EQ(program.exitCode(), 1) << error.toStdString();
    const QByteArray said =
        QByteArray("could not start the preview engine (preview_engine_start_failed): ") + c.said;
    EXPECT_TRUE(error.contains(said)) << error.toStdString();
    EXPECT_FALSE(error.contains("main window open")) << error.toStdString();
    // The first test shows that a normal start makes this folder, so its absence means that no
    // such start ran, in this case or an earlier one.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "support" / "backend"));
  }
}

TEST_F(TrevixRivuProgramTest, AsAPreviewEngineRunsOneRuntimeWithItsHookAndNoStartUp) {
  // The adjacent literals join into one line of JSON. It has an identity in two places: the object
  // inside `configuration` and the plain "x" beside it.
  const QString argument = QStringLiteral(
      R"({"configuration": {"identity": {"project": "p-1", "ticket": "t-1", "owner": "user",)"
      R"( "session": "s-1"}, "workspaceCache": {}}, "revision": 4, "identity": "x",)"
      R"( "sourceGeneration": 2, "sourceVersion": "1.0"})");
  QProcess program;
  ASSERT_NO_FATAL_FAILURE(startOffscreen(
      program, QStringList{QStringLiteral("--inspection")} + previewEngineArguments({argument})));
  QByteArray seen;
  // The line must name the identity from `configuration`, with ticket `t-1` shown as `T-1`, and
  // not the outer "x"; the revision 4 comes from the payload too.
  ASSERT_TRUE(waitForError(
      program, R"(trevix-rivu: preview engine started (["p-1","T-1","user","s-1"], revision 4))",
      seen))
      << seen.toStdString();
  // The preview's own hook, answering empty while the preview has no workspace.
  const std::string stem = "inspection-" + std::to_string(program.processId());
  const std::filesystem::path sockets = folder.path() / "trevix-rivu";
  std::string secret;
  std::getline(std::ifstream(sockets / (stem + ".token")), secret);
  // Opens the request and ends in a comma; each use adds the method, its parameters and the
  // closing brace.
  const QByteArray token = R"({"token":")" + QByteArray::fromStdString(secret) + R"(",)";
  EXPECT_EQ(askInspection(sockets / (stem + ".sock"),
                          token + R"("method":"ext.rivu.projectPreviewControl","params":{}})"),
            QByteArray(R"({"result":{}})"));
  // No native window service answers this engine: its ready report is refused, and its own hook
  // says so.
  ASSERT_TRUE(waitForError(program, "trevix-rivu: preview engine not ready: ", seen))
      << seen.toStdString();
  // Asked after the "not ready" line, so `"ready":false` is the answer once the report was refused
  // and not one given before it was tried.
  const QByteArray described = askInspection(
      sockets / (stem + ".sock"), token + R"("method":"ext.rivu.previewInstance","params":{}})");
  EXPECT_TRUE(described.contains(R"("surfaceKind":"integrated-project-app")"))
      << described.toStdString();
  EXPECT_TRUE(described.contains(R"("ready":false)")) << described.toStdString();

  ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
  ASSERT_TRUE(program.waitForFinished(kExitBoundMs))
        << QByteArray(seen + program.readAllStandardError()).toStdString();
  // The count and the absence checks below are meant for the whole run, so the output of the exit
  // is added first.
  seen += program.readAllStandardError();
  EXPECT_EQ(program.exitCode(), 0) << seen.toStdString();
  // One runtime said it started, and the main engine's start-up never ran.
  EXPECT_EQ(seen.count("preview engine started"), 1);
  EXPECT_FALSE(seen.contains("main window open")) << seen.toStdString();
  EXPECT_FALSE(seen.contains("trevix-rivu: started")) << seen.toStdString();
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "support" / "backend"));
}

// The information switches print on standard output and end at once, with no display and no
// window: the help names the switches and the environment the program reads.
TEST_F(TrevixRivuProgramTest, HelpAndVersionPrintAndExitWithoutAWindow) {
  struct Case {
    const char* argument;
    std::vector<const char*> shows;
  } cases[] = {
      {"--help",
       {"--inspection", "--version", "TREVIX_RIVU_BACKEND_URL", "TREVIX_RIVU_CLAUDE_EXECUTABLE",
        "TREVIX_RIVU_CODEX_EXECUTABLE", "TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY"}},
      {"-h", {"--inspection"}},
      {"--version", {"trevix-rivu 0."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    QProcess program;
    // Does not go through `startOffscreen`, which would set QT_QPA_PLATFORM. With these three
    // variables gone, a switch that needed a window would have no display to open it on.
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TREVIX_RIVU_PROGRAM), {QString::fromLatin1(c.argument)});
    // Covers a failed launch as well, since `waitForFinished` returns false when the process never
    // ran.
    ASSERT_TRUE(program.waitForFinished(kExitBoundMs));
    // The two streams are kept apart because the texts must be on standard output: the same words
    // on standard error would not pass.
    const std::string printed = program.readAllStandardOutput().toStdString();
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitCode(), 0) << errors;
    // `trevix-rivu 0.` fits any version whose major number is 0, so a new minor version does not
    // break the case.
    for (const char* shown : c.shows) EXPECT_NE(printed.find(shown), std::string::npos) << shown;
    EXPECT_EQ(errors.find("main window open"), std::string::npos) << errors;
  }
}

TEST_F(TrevixRivuProgramTest, WithoutADisplaySaysSoAndFails) {
  QProcess program;
  QProcessEnvironment env = environment();
  // QT_QPA_PLATFORM has to go too: an inherited `offscreen` would let the program start without a
  // display.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    env.remove(QString::fromLatin1(name));
  }
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(TREVIX_RIVU_PROGRAM), {});
  ASSERT_TRUE(program.waitForFinished(kExitBoundMs));
  const QByteArray error = program.readAllStandardError();
  EXPECT_NE(program.exitCode(), 0);
  EXPECT_TRUE(error.contains("there is no display")) << error.toStdString();
  // The program has to fail before it opens its backend, leaving no data folder behind.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "support" / "backend"));
}

}  // namespace
}  // namespace trevix
