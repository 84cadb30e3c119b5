// The web runtime adapter end to end with the development server's stand-in: a surface served
// behind the loopback gateway and opened through the web window bridge against a scripted native
// side, reloaded to a new revision and stopped with its log written; readiness through 503s, a
// listener on all interfaces refused, the exit of a server while its window is open, a restart
// that reopens the window, and what prepare, start and configure refuse.

#include "base/files.h"
#include "support/error_matchers.h"
#include "preview/web/web_runtime_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <signal.h>

#include <filesystem>
#include <string>

namespace trevix {
namespace io_web_runtime_adapter_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::ThrowsCode;
using test::writeFile;
using ::testing::HasSubstr;

// Drives the adapter with real child processes and HTTP requests, while the window side only
// records the calls it gets. A start returns a handle with the process, address and revision, and
// the later steps take that handle back. Tests look at a run from three sides: the pages served,
// the recorded window calls, and the log, which they read after the stop. Because the end of a
// process is collected on the adapter's loop, checks for it keep trying instead of looking once.
class IoWebRuntimeAdapterTest : public test::WebRuntimeTest {
 protected:
  IoWebRuntimeAdapterTest() {
    addDevServer();
    commitAll("first");
  }

  // Prepares, starts and waits for a run of the development server.
  RuntimeHandle startReady(const RuntimeAdapterContext& run) {
    drive(web->prepare(run));
    const RuntimeHandle handle = drive(web->start(run));
    // Waiting here lets the tests request pages as soon as they have the handle.
    drive(web->waitUntilReady(handle, 120s));
    return handle;
  }

  // Holds one run only: the next run's log replaces it, so it must be read before another run is
  // stopped.
  std::string runtimeLog() const { return readFile(temp / "runtime" / "web-runtime.log"); }

  // Gone once collected: the adapter collects an ended process on its loop.
  static bool isGone(const std::string& processId) {
    // Signal 0 delivers nothing and only tests whether the process exists. An ended process that
    // has not been collected still counts as existing, so this turns true only after the
    // collection.
    return ::kill(static_cast<pid_t>(std::stoi(processId)), 0) != 0;
  }

  std::shared_ptr<IoWebRuntimeAdapter> web = adapter();
};

TEST_F(IoWebRuntimeAdapterTest, ASurfaceServedBehindItsGatewayOpensReloadsAndStopsWithItsLog) {
  const RuntimeAdapterContext first = context(surface("web", devServerConfiguration()));
  const RuntimeHandle handle = startReady(first);
  EXPECT_EQ(web->adapterKey(), "web");
  EXPECT_EQ(handle.sourceRevision, first.instance.sourceRevision);
  // Only the beginning is compared, since the port can differ from run to run.
  EXPECT_TRUE(handle.localUri.starts_with("http://127.0.0.1:"));
  EXPECT_THAT(test::httpGet(handle.localUri + "/"), HasSubstr("first revision"));

  // Each option shows a conversion: "mobile" becomes "phone", and 390.7 is cut to 390 where
  // rounding would give 391. No height is given, so the window gets 720.
  drive(web->configure(handle, Value{{"presentation", "mobile"},
                                     {"projectName", "Project"},
                                     {"viewportWidth", 390.7},
                                     {"startupWindowKey", "startup-1"}}));
  const auto opened = windows.callsOf("open");
  ASSERT_EQ(opened.size(), 1u);
  const Value& arguments = opened[0].arguments;
  EXPECT_EQ(arguments["url"], handle.localUri);
  EXPECT_EQ(arguments["presentation"], "phone");
  EXPECT_EQ(arguments["viewportWidth"], 390);
  EXPECT_EQ(arguments["viewportHeight"], 720);
  EXPECT_EQ(arguments["projectName"], "Project");
  EXPECT_EQ(arguments["startupWindowKey"], "startup-1");
  EXPECT_EQ(arguments["identity"]["surfaceId"], "app");
  EXPECT_EQ(arguments["waitForFlutterView"], false);

  // The main checkout moves to the next revision; the server picks the files up itself.
  writeFile(project / "index.html", "<!doctype html><title>second</title><p>second revision</p>");
  commitAll("second");
  const RuntimeAdapterContext current = context(surface("web", devServerConfiguration()));
  // With equal revisions the reload below would prove nothing, so the test stops here if the
  // commit did not change it.
  ASSERT_NE(current.instance.sourceRevision, first.instance.sourceRevision);
  drive(web->prepare(current));
  // Same process and address with a new revision: the adapter reloads the running server instead
  // of starting another.
  RuntimeHandle moved = handle;
  moved.sourceRevision = current.instance.sourceRevision;
  drive(web->reload(moved));
  EXPECT_THAT(test::httpGet(handle.localUri + "/"), HasSubstr("second revision"));

  drive(web->stop(moved));
  EXPECT_EQ(windows.callsOf("closeAll").size(), 1u);
  // The close names the presentation the window was opened with, in its converted form.
  EXPECT_EQ(windows.callsOf("closeAll")[0].arguments["presentation"], "phone");
  EXPECT_TRUE(test::spinUntil([&] { return isGone(handle.processId); }));
  const std::string log = runtimeLog();
  // The log is headed by the revision the run started with, even though the run was moved to a
  // second one before it stopped.
  EXPECT_TRUE(log.starts_with("Source revision: " + first.instance.sourceRevision + "\n"));
  EXPECT_THAT(log, HasSubstr("GET / 200"));
  EXPECT_TRUE(log.ends_with("\n"));
  // Stopping what is not running does nothing.
  drive(web->stop(moved));
  // The one call left is from the first stop; the second added none.
  EXPECT_EQ(windows.callsOf("closeAll").size(), 1u);
}

TEST_F(IoWebRuntimeAdapterTest, ReadinessWaitsThrough503sAndRefusesAListenerOnAllInterfaces) {
  const RuntimeAdapterContext compiling =
      context(surface("web", devServerConfiguration({"--unavailable", "3"})), false);
  // Taken from the test clock, the same one the adapter's pauses are measured on: three pauses of
  // 250 ms make at least 750 ms.
  const Instant before = clock.now();
  const RuntimeHandle handle = startReady(compiling);
  // Each failed attempt was followed by its pause.
  EXPECT_GE(clock.now() - before, 3 * 250ms);
  // Without a gateway (an exact snapshot, no browser verification) clients use the server.
  EXPECT_THAT(test::httpGet(handle.localUri + "/"), HasSubstr("first revision"));
  // Stopped first, because the log is read from the file that the stop leaves behind.
  drive(web->stop(handle));
  const std::string log = runtimeLog();
  std::size_t unavailable = 0;
  // Each search begins one character past the last hit, so no line is counted twice, and the loop
  // ends when nothing more is found.
  for (std::size_t at = log.find("GET / 503"); at != std::string::npos;
       at = log.find("GET / 503", at + 1)) {
    ++unavailable;
  }
  EXPECT_EQ(unavailable, 3u);
  EXPECT_THAT(log, HasSubstr("GET / 200"));

  // A second instance id keeps this run apart from the first one.
  const RuntimeAdapterContext everywhere =
      context(surface("web", devServerConfiguration({"--bind-all"})), false, "primary-2");
  drive(web->prepare(everywhere));
  const RuntimeHandle exposed = drive(web->start(everywhere));
  // The server does answer, but a listener reachable from other machines makes the wait fail
  // instead of reporting readiness.
  EXPECT_THAT([&] { drive(web->waitUntilReady(exposed, 120s)); },
              ThrowsCode("web_non_loopback_listener",
                         "The web Preview server must listen only on this Mac."));
  drive(web->stop(exposed));
  // Answered once and not tried again.
  const std::string refused = runtimeLog();
  // The first search proves that one request got through. The second starts just past it and must
  // find no other, which also shows that the earlier run's requests are not in this log.
  EXPECT_NE(refused.find("GET / 200"), std::string::npos);
  EXPECT_EQ(refused.find("GET /", refused.find("GET / 200") + 1), std::string::npos);
}

TEST_F(IoWebRuntimeAdapterTest, AServerThatExitsWhileItsWindowIsOpenShowsItInTheWindow) {
  const RuntimeAdapterContext run = context(surface("web", devServerConfiguration()));
  const RuntimeHandle handle = startReady(run);
  // Without options the window opens as "desktop".
  drive(web->configure(handle, Value::object()));
  ASSERT_EQ(windows.callsOf("open").size(), 1u);
  EXPECT_EQ(windows.callsOf("open")[0].arguments["presentation"], "desktop");
  // Asked through the gateway, which forwards to the server.
  test::httpGet(handle.localUri + "/.stand-in/exit?code=1");
  // The code asked for in the request comes back through the handle's exit code.
  EXPECT_EQ(test::runAcrossPauses(clock, handle.exitCode), 1);
  // The window hears of the exit some time after the process ends, so the test keeps looking. It
  // asserts because the next check reads the first recorded call.
  ASSERT_TRUE(test::spinUntil([&] { return !windows.callsOf("fail").empty(); }));
  EXPECT_EQ(windows.callsOf("fail")[0].arguments["message"],
            "The web development server stopped (code 1).");
  // Waiting on an ended process reports the exit itself rather than running into the 5 second
  // deadline.
  EXPECT_THAT([&] { drive(web->waitUntilReady(handle, 5s)); }, ThrowsCode("web_process_exited"));
  EXPECT_THAT(sink->lines(), ::testing::Contains(HasSubstr(
                                 "Trevix Rivu web Preview process primary-1 exited with code 1.")));
  // A run whose server has already ended can still be stopped.
  drive(web->stop(handle));
}

TEST_F(IoWebRuntimeAdapterTest, ARestartReopensTheWindowThatWasOpen) {
  const RuntimeAdapterContext run = context(surface("web", devServerConfiguration()));
  const RuntimeHandle handle = startReady(run);
  // These options have to outlive the restart: the surface name given here is expected again in
  // the reopened window.
  drive(web->configure(handle, Value{{"presentation", "phone"}, {"surfaceName", "Web"}}));
  const RuntimeHandle restarted = drive(web->restart(run, handle));
  // A restart is a new process, so the old handle's process id is no longer the one to watch.
  EXPECT_NE(restarted.processId, handle.processId);
  EXPECT_TRUE(test::spinUntil([&] { return isGone(handle.processId); }));
  drive(web->waitUntilReady(restarted, 120s));
  // Opens a window despite "presentLocalWindow" being false, because one was open before the
  // restart. The options are merged: "phone" and "Web" come from the earlier call, the height of
  // 800 from this one.
  drive(web->configure(restarted, Value{{"presentLocalWindow", false}, {"viewportHeight", 800}}));
  const auto opened = windows.callsOf("open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].arguments["presentation"], "phone");
  EXPECT_EQ(opened[1].arguments["surfaceName"], "Web");
  EXPECT_EQ(opened[1].arguments["viewportHeight"], 800);
  // Once reopened, "presentLocalWindow" false opens nothing more.
  drive(web->configure(restarted, Value{{"presentLocalWindow", false}}));
  // Still two: the first open and the one after the restart. Reopening happens once, and from then
  // on false is followed.
  EXPECT_EQ(windows.callsOf("open").size(), 2u);
  drive(web->stop(restarted));
}

TEST_F(IoWebRuntimeAdapterTest, AServerThatIgnoresTermIsKilledAndItsLogStillWritten) {
  // The server ignores the polite request to end, so the stop can only succeed by force.
  const RuntimeAdapterContext run =
      context(surface("web", devServerConfiguration({"--ignore-term"})), false);
  const RuntimeHandle handle = startReady(run);
  drive(web->stop(handle));
  EXPECT_TRUE(test::spinUntil([&] { return isGone(handle.processId); }));
  // The request line is in the file, so what the server had printed before it was killed is kept.
  EXPECT_THAT(runtimeLog(), HasSubstr("GET / 200"));
}

TEST_F(IoWebRuntimeAdapterTest, WhatPrepareStartAndConfigureRefuse) {
  // The configuration is valid and only the surface's key differs, so the refusal can come from
  // nothing else.
  RuntimeAdapterContext wrongKey = context(surface("flutterWeb", devServerConfiguration()));
  EXPECT_THAT([&] { drive(web->prepare(wrongKey)); },
              ThrowsCode("web_surface_required",
                         "The web adapter can only start web preview surfaces."));
  RuntimeAdapterContext missing = context(surface("web", devServerConfiguration()));
  missing.sourceDirectory = (temp / "absent").string();
  EXPECT_THAT([&] { drive(web->prepare(missing)); },
              ThrowsCode("web_source_unavailable",
                         "The web preview source directory is unavailable."));
  RuntimeAdapterContext metadata = context(surface("web", devServerConfiguration()));
  // A runtime directory below a .trevix folder is refused.
  metadata.runtimeDirectory = (temp / ".trevix" / "runtime").string();
  EXPECT_THAT([&] { drive(web->prepare(metadata)); },
              ThrowsCode("web_runtime_path_unsafe",
                         "Web runtime state must use an app-managed directory."));

  // A local URL off this machine fails after the source and before the preparation, and the
  // generated inputs are back as they were.
  writeFile(project / "pubspec.lock", "committed\n");
  // The script leaves a file behind when it runs, so that file's absence later shows that the
  // preparation was not reached.
  test::writeExecutable(project / "bin" / "install",
                        "#!/bin/sh\necho ran > '" + (temp / "prepared").string() + "'\n");
  commitAll("lock");
  Value remote = devServerConfiguration();
  // An address on a private network is still another machine and does not count as loopback.
  remote["localUrl"] = "http://192.168.1.10:3000/";
  remote["prepareExecutable"] = "bin/install";
  EXPECT_THAT([&] { drive(web->prepare(context(surface("web", remote)))); },
              ThrowsCode("web_loopback_url_required",
                         "The web preview local URL must use localhost or a loopback IP."));
  EXPECT_FALSE(fs::exists(temp / "prepared"));
  // Still a link, so the refused prepare left this generated input in its earlier form.
  EXPECT_EQ(entryKind(project / "node_modules"), EntryKind::Link);

  // A preparation that rewrites a generated input and fails leaves the committed bytes.
  test::writeExecutable(project / "bin" / "install",
                        "#!/bin/sh\necho rewritten > pubspec.lock\necho broken >&2\nexit 1\n");
  commitAll("failing install");
  Value failing = devServerConfiguration();
  failing["prepareExecutable"] = "bin/install";
  // What the script printed to its error output, "broken", ends the message, so the cause is
  // visible without the log.
  EXPECT_THAT([&] { drive(web->prepare(context(surface("web", failing)))); },
              ThrowsCode("web_prepare_failed",
                         "The web Preview dependency preparation failed: broken"));
  // The script had overwritten the file with "rewritten" before it failed, so the old content can
  // only be there because prepare put it back.
  EXPECT_EQ(readFile(project / "pubspec.lock"), "committed\n");

  // The refusals above leave nothing that blocks the instance: the same adapter now prepares and
  // starts it normally.
  const RuntimeAdapterContext run = context(surface("web", devServerConfiguration()));
  const RuntimeHandle handle = startReady(run);
  // The refused second start does not disturb the first run, whose handle the rows below go on
  // using.
  EXPECT_THAT([&] { drive(web->start(run)); },
              ThrowsCode("web_instance_already_running",
                         "That web preview instance is already running."));
  // Each row sets a single bad option, so its code can be traced to that option. The ftp address
  // is a well-formed URL and is refused for its scheme; a zero and a text size share one code.
  const struct {
    const char* name;
    Value options;
    const char* code;
  } rows[] = {
      {"a public address that is no URL", {{"publicUri", "not a url"}}, "web_public_url_invalid"},
      {"a public address of another scheme", {{"publicUri", "ftp://example.com"}},
       "web_public_url_invalid"},
      {"a zero width", {{"viewportWidth", 0}}, "web_viewport_invalid"},
      {"a height as text", {{"viewportHeight", "800"}}, "web_viewport_invalid"},
      {"an icon as text", {{"projectIconPng", "png"}}, "web_project_icon_invalid"},
      {"a tablet", {{"presentation", "tablet"}}, "web_preview_presentation_invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT([&] { drive(web->configure(handle, row.options)); }, ThrowsCode(row.code));
  }
  // The accepted counterpart to the rows: an https address passes, and the window is held back by
  // its own option.
  drive(web->configure(handle, Value{{"presentLocalWindow", false},
                                     {"publicUri", "https://preview.example/app"}}));
  // Covers the refused rows as well: none of them opened a window before failing.
  EXPECT_TRUE(windows.callsOf("open").empty());
  drive(web->stop(handle));
  // Unlike a repeated stop, which does nothing, configuring a stopped run is an error.
  EXPECT_THAT([&] { drive(web->configure(handle, Value::object())); },
              ThrowsCode("web_instance_not_running", "The web preview instance is not running."));
}

}  // namespace io_web_runtime_adapter_test
}  // namespace trevix
