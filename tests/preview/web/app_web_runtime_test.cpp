// The toolkit's web build through the build tool's stand-in speaking its machine protocol: the
// start with the exposed address answered, readiness with the compiled scripts checked, hot
// reload of a release build to a new revision, a rejected reload and the restart after it, a
// compile error and a start that never finishes, and the environment its two commands get.

#include "base/files.h"
#include "support/error_matchers.h"
#include "preview/web/web_runtime_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace trevix {
namespace app_web_runtime_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::ThrowsCode;
using test::writeFile;
using ::testing::HasSubstr;

// Takes a Flutter web app through prepare, start, readiness, reload or restart, and stop, with a
// scripted tool in place of the real one. The fixture commits an app project before each test, and
// each context hands the tool a log path and a scenario through its environment. The tool's log
// holds one JSON entry per line, which the tests filter by kind, so they can check what the
// adapter returned as well as what the tool was asked. To move a run to new source, a test
// commits, builds and prepares a new context, and copies its revision into the running handle.
class AppWebRuntimeTest : public test::WebRuntimeTest {
 protected:
  AppWebRuntimeTest() {
    addAppWebProject();
    commitAll("app");
  }

  // The context takes its revision from the project as committed at the time of the call, so a
  // test that commits again needs a new context.
  RuntimeAdapterContext appContext(Value configuration = Value::object(),
                                   std::string scenario = "") const {
    RuntimeAdapterContext run = context(surface("flutterWeb", std::move(configuration)));
    // This assignment replaces the whole environment, so further variables must be added after the
    // context is returned.
    run.environment = {{"TREVIX_FLUTTER_STAND_IN_LOG", (temp / "tool.log").string()},
                       {"TREVIX_FLUTTER_STAND_IN_SCENARIO", std::move(scenario)}};
    return run;
  }

  // Start follows prepare, and the returned handle is good for requests only once the wait has
  // ended. The 600 seconds are a deadline, not a delay.
  RuntimeHandle startReady(const RuntimeAdapterContext& run) {
    drive(web->prepare(run));
    const RuntimeHandle handle = drive(web->start(run));
    drive(web->waitUntilReady(handle, 600s));
    return handle;
  }

  // Reads the log from the beginning on each call, so entries of earlier commands in the same test
  // are included, in the order they were written. A log that cannot be opened gives an empty list.
  std::vector<Value> logged(const std::string& kind) const {
    std::vector<Value> entries;
    std::ifstream in(temp / "tool.log");
    std::string line;
    while (std::getline(in, line)) {
      const Value entry = parseJson(line);
      if (entry["kind"] == kind) entries.push_back(entry);
    }
    return entries;
  }

  // Development arguments that replace the default release build. The names in braces are
  // placeholders for the host and port of the run.
  static Value debugArguments() {
    return Value::array({"run", "--no-pub", "--machine", "-d", "web-server", "--web-hostname",
                         "{trevixHost}", "--web-port", "{trevixPort}"});
  }

  std::shared_ptr<IoWebRuntimeAdapter> web = adapter("flutterWeb");
};

TEST_F(AppWebRuntimeTest, ARunStartsWithItsExposedAddressAndHotReloadsToTheNextRevision) {
  RuntimeAdapterContext run = appContext();
  // Set before the start, because the tool asks for its exposed address while it is starting.
  run.publicUri = "https://preview.example/app";
  const RuntimeHandle handle = startReady(run);
  // The tool asked for the app's address and got the public one.
  ASSERT_EQ(logged("expose").size(), 1u);
  // The answer repeats the request's id, 1, which lets the tool match it to its question.
  EXPECT_EQ(logged("expose")[0]["answer"],
            (Value{{"id", 1}, {"result", {{"url", "https://preview.example/app"}}}}));
  EXPECT_THAT(test::httpGet(handle.localUri + "/main.dart.js"), HasSubstr("void main() {}"));

  drive(web->configure(handle, Value{{"presentation", "desktop"}}));
  ASSERT_EQ(windows.callsOf("open").size(), 1u);
  const Value opened = windows.callsOf("open")[0].arguments;
  // This adapter asks the window to wait for the Flutter view, whereas a plain web surface passes
  // false.
  EXPECT_EQ(opened["waitForFlutterView"], true);
  EXPECT_THAT(opened["url"].get<std::string>(),
              HasSubstr("?ostrelOrganizationId=org-1&ostrelProjectId=project-1"));

  writeFile(project / "lib" / "main.dart", "void main() { print('second'); }\n");
  commitAll("second");
  RuntimeAdapterContext next = appContext();
  next.publicUri = run.publicUri;
  // The new revision has to be prepared before the reload, which otherwise would have only the old
  // source to rebuild.
  drive(web->prepare(next));
  RuntimeHandle moved = handle;
  // The copy keeps the process and address of the running app and differs only in its revision,
  // which makes this a reload and not a second start.
  moved.sourceRevision = next.instance.sourceRevision;
  drive(web->reload(moved));
  const std::vector<Value> restarts = logged("restart");
  ASSERT_EQ(restarts.size(), 1u);
  const Value& request = restarts[0]["request"];
  EXPECT_TRUE(request["id"].get<std::string>().starts_with("trevix-reload-"));
  // A release build is reloaded with a full restart. With the development arguments of the
  // rejected reload below, the same request carries false.
  EXPECT_EQ(request["params"], (Value{{"appId", "stand-in-app"},
                                      {"fullRestart", true},
                                      {"pause", false},
                                      {"reason", "Trevix Rivu preview source update"},
                                      {"debounce", false}}));
  // Read through the first handle's address: the reload keeps the server where it was.
  EXPECT_THAT(test::httpGet(handle.localUri + "/main.dart.js"), HasSubstr("print('second')"));
  drive(web->stop(moved));
  EXPECT_THAT(readFile(temp / "runtime" / "web-runtime.log"),
              HasSubstr("Launching lib/main.dart on Web Server..."));
}

TEST_F(AppWebRuntimeTest, TheCommandsGetOnlyTheirEnvironmentAndNeverThisProgramsVariables) {
  RuntimeAdapterContext run = appContext();
  // What a committed declaration may name, with this application's values.
  run.surface.environmentVariableKeys = {"API_URL", "TREVIX_RIVU_CODE_HOST_APP_ID",
                                         "TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE"};
  // All three declared names get a value, so a name that does not reach a command was held back
  // rather than simply unset.
  run.environment["API_URL"] = "https://api.example";
  run.environment["TREVIX_RIVU_CODE_HOST_APP_ID"] = "12345";
  run.environment["TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE"] = "/keys/app.pem";
  const RuntimeHandle handle = startReady(run);
  drive(web->stop(handle));
  const std::vector<Value> runs = logged("argv");
  // The preparation and the run are the two commands, in this order; the loop below relies on
  // index 0 and index 1 meaning just that.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], Value::array({"pub", "get"}));
  EXPECT_EQ(runs[1]["argv"][0], "run");
  const std::set<std::string> allowed{
      // the allow-list (as this test's application has them), PATH, the declared, and what
      // the watching shell and the interpreter add themselves
      "HOME", "LANG", "PATH", "API_URL", "TREVIX_FLUTTER_STAND_IN_LOG",
      "TREVIX_FLUTTER_STAND_IN_SCENARIO", "PWD", "SHLVL", "_", "OLDPWD"};
  // Names that only the run may have. The preparation serves nothing and so gets no host, port or
  // origin.
  const std::set<std::string> additions{"TREVIX_PREVIEW_HOST", "TREVIX_PREVIEW_PORT",
                                        "TREVIX_PREVIEW_ORIGIN", "FLUTTER_SUPPRESS_ANALYTICS",
                                        "DART_SUPPRESS_ANALYTICS"};
  for (std::size_t index = 0; index < runs.size(); ++index) {
    SCOPED_TRACE(index == 0 ? "the preparation" : "the run");
    std::set<std::string> names;
    for (const auto& [name, value] : runs[index]["environment"].items()) names.insert(name);
    for (const std::string& name : names) {
      // A version manager's interpreter launcher (this machine's python3) adds its own.
      if (name.starts_with("PYENV_") || name.starts_with("_PYENV_")) continue;
      // TREVIX_PREVIEW_PORT passes for index 1 and fails for index 0. The two code host names are
      // in neither set, so they fail for both commands although the surface declares them.
      EXPECT_TRUE(allowed.contains(name) || (index == 1 && additions.contains(name))) << name;
    }
    // Without this, an empty environment would pass the loop above.
    EXPECT_TRUE(names.contains("API_URL"));
    // Comparing with the index checks both directions: present in the run, absent from the
    // preparation.
    EXPECT_EQ(names.contains("TREVIX_PREVIEW_PORT"), index == 1);
    EXPECT_EQ(names.contains("FLUTTER_SUPPRESS_ANALYTICS"), index == 1);
  }
  EXPECT_EQ(runs[1]["environment"]["TREVIX_PREVIEW_HOST"], "127.0.0.1");
}

TEST_F(AppWebRuntimeTest, ARejectedReloadLeavesTheRunForARestart) {
  const RuntimeAdapterContext run =
      appContext(Value{{"developmentArguments", debugArguments()}}, "reject-reload");
  const RuntimeHandle handle = startReady(run);
  // The tool's error object is carried into the message as JSON text, so its code and its own
  // message both stay readable.
  EXPECT_THAT([&] { drive(web->reload(handle)); },
              ThrowsCode("flutter_web_hot_reload_rejected",
                         "Flutter web rejected hot reload: {\"code\":1,\"message\":\"reload rejected\"}"));
  EXPECT_EQ(logged("restart")[0]["request"]["params"]["fullRestart"], false);
  // The handle of the rejected reload is still accepted by a restart. The returned handle replaces
  // it and is the one to wait for and to stop.
  const RuntimeHandle restarted = drive(web->restart(run, handle));
  drive(web->waitUntilReady(restarted, 600s));
  EXPECT_THAT(test::httpGet(restarted.localUri + "/"), HasSubstr("flutter_bootstrap.js"));
  drive(web->stop(restarted));
}

// In all three cases the start itself succeeds and the failure comes out of the wait for
// readiness. Each failed run is still stopped, because the next one uses the same instance, which
// must not be running.
TEST_F(AppWebRuntimeTest, StartFailuresAreToldFromTheOutput) {
  const RuntimeAdapterContext broken = appContext(Value::object(), "compile-error");
  drive(web->prepare(broken));
  const RuntimeHandle failed = drive(web->start(broken));
  // The error text begins with the compiler's own diagnostic, file, line and column first.
  EXPECT_THAT([&] { drive(web->waitUntilReady(failed, 600s)); },
              ThrowsCode("flutter_web_compile_failed",
                         ::testing::StartsWith("lib/main.dart:3:7: Error: Expected ';'")));
  EXPECT_THAT(sink->lines(), ::testing::Contains(HasSubstr("Trevix Rivu Preview app failed at ")));
  drive(web->stop(failed));

  const RuntimeAdapterContext slow = appContext(Value::object(), "never-starts");
  drive(web->prepare(slow));
  const RuntimeHandle compiling = drive(web->start(slow));
  // This wait ends by its deadline and not by an answer, so it is run with the helper that takes
  // the test clock, and with 10 seconds instead of 600.
  EXPECT_THAT([&] { test::runAcrossPauses(clock, web->waitUntilReady(compiling, 10s), 2s); },
              ThrowsCode("flutter_web_startup_timeout",
                         "Flutter web did not finish compiling before the deadline."));
  drive(web->stop(compiling));

  // A release build whose scripts are not served as scripts is not ready.
  const RuntimeAdapterContext html = appContext(Value::object(), "html-bootstrap");
  drive(web->prepare(html));
  const RuntimeHandle served = drive(web->start(html));
  // An answering server is not enough: the wait also checks the scripts and names the one that
  // failed.
  EXPECT_THAT([&] { drive(web->waitUntilReady(served, 600s)); },
              ThrowsCode("flutter_web_assets_missing",
                         "The compiled Preview asset flutter_bootstrap.js is unavailable. The app "
                         "needs to rebuild its browser output."));
  drive(web->stop(served));
}

}  // namespace app_web_runtime_test
}  // namespace trevix
