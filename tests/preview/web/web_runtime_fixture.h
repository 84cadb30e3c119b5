#pragma once

// What the web runtime tests share: virtual time moved through the runtime's pauses, a scripted
// native web preview window service, a project repository in a temporary folder with wrappers
// for the stand-ins of tools/ (the development server and the toolkit's build tool), and the
// adapter over them.

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "base/value.h"
#include "models/rivu_preview_instance.h"
#include "models/rivu_preview_surface.h"
#include "platform/git/git_command.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/raw_http.h"
#include "preview/web/io_web_runtime_adapter.h"
#include "preview/windows/web_preview_window_bridge.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QEventLoop>
#include <QtCore/QUrl>
#include <qcoro/qcorotask.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

namespace web_fixture {
namespace fs = std::filesystem;
}  // namespace web_fixture

// Starts a task at once and keeps its outcome.
inline Future<void> started(QCoro::Task<void> task) {
  return toFuture(std::move(task));
}

// Waits for work on the test's loop; whenever it has not finished for 200 ms, virtual time moves
// by `step` (the runtime's pauses and limits are all on the clock). A request that stays slow in
// real time for 1.6 s (eight such moves past its 2 s limit) only counts as one more attempt.
template <typename T>
T runAcrossPauses(ManualClock& clock, Future<T> pending,
                  Duration step = std::chrono::milliseconds(250),
                  std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto begun = std::chrono::steady_clock::now();
  while (!spinUntil([&] { return pending.isDone(); }, std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() - begun > bound) throw TaskTimedOut();
    clock.advance(step);
  }
  if constexpr (std::is_void_v<T>) {
    pending.result();
  } else {
    return pending.result();
  }
}
template <typename T>
T runAcrossPauses(ManualClock& clock, QCoro::Task<T> task,
                  Duration step = std::chrono::milliseconds(250)) {
  return runAcrossPauses(clock, toFuture(std::move(task)), step);
}

// The native web preview window service: records every call and answers each at once (an
// "open" answers null, a "describe" the map of the window it opened, unless it was closed).
struct ScriptedWebWindows {
  struct Call {
    std::string method;
    Value arguments;
  };

  explicit ScriptedWebWindows(ChannelHub& hub) {
    hub.setMethodHandler(WebPreviewWindowBridge::kChannel,
                         [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                           calls.push_back({method, arguments});
                           if (method == "open") open = true;
                           if (method == "closeAll") open = false;
                           if (method == "describe" && open) co_return Value{{"open", true}};
                           co_return Value();
                         });
  }
  std::vector<Call> callsOf(const std::string& method) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }

  std::vector<Call> calls;
  bool open = false;
};

// The body of one GET of a loopback address (its path and query), as a browser of this machine
// asks: Host names the address.
inline std::string httpGet(const std::string& address) {
  const QUrl url(QString::fromStdString(address));
  std::string target = url.path(QUrl::FullyEncoded).toStdString();
  if (target.empty()) target = "/";
  if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toStdString();
  RawHttpConnection connection(static_cast<std::uint16_t>(url.port()));
  return connection.request("GET", target, {{"accept", "text/html"}}).body;
}

inline void writeExecutable(const std::filesystem::path& path, const std::string& script) {
  writeFile(path, script);
  ::chmod(path.c_str(), 0755);
}

class WebRuntimeTest : public ManualClockTest {
 protected:
  WebRuntimeTest() {
    std::filesystem::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    writeFile(project / ".gitignore", "build/\n.dart_tool/\nnode_modules/\n");
    commitAll("ignore build outputs");
  }

  // A surface of this test's project.
  RivuPreviewSurface surface(const std::string& adapterKey, Value configuration) const {
    return RivuPreviewSurface{.id = "app",
                              .organizationId = "org-1",
                              .projectId = "project-1",
                              .name = "App",
                              .adapterKey = adapterKey,
                              .rootPath = ".",
                              .configuration = std::make_shared<const Value>(std::move(configuration))};
  }

  // A context for the project's current commit.
  RuntimeAdapterContext context(RivuPreviewSurface surface, bool usesMainCheckout = true,
                                const std::string& instanceId = "primary-1") const {
    return RuntimeAdapterContext{
        .surface = std::move(surface),
        .instance = RivuPreviewInstance{.id = instanceId,
                                        .organizationId = "org-1",
                                        .projectId = "project-1",
                                        .surfaceId = "app",
                                        .sourceRevision = git(project, {"rev-parse", "HEAD"})},
        .sourceDirectory = project.string(),
        .runtimeDirectory = (temp / "runtime").string(),
        .usesMainCheckout = usesMainCheckout,
        .environment = {}};
  }

  std::string commitAll(const std::string& message) const {
    git(project, {"add", "-A"});
    git(project, {"commit", "-q", "-m", message});
    return git(project, {"rev-parse", "HEAD"});
  }

  // The development server stand-in as the project's own bin/dev-server.
  void addDevServer() const {
    writeExecutable(project / "bin" / "dev-server",
                    "#!/bin/sh\nexec '" + std::string(TREVIX_TEST_PYTHON) + "' '" +
                        TREVIX_WEB_DEV_SERVER_STAND_IN + "' \"$@\"\n");
    writeFile(project / "index.html", "<!doctype html><title>first</title><p>first revision</p>");
  }

  // The build tool stand-in as the project's own bin/flutter.
  void addAppWebProject() const {
    writeExecutable(project / "bin" / "flutter",
                    "#!/bin/sh\nexec '" + std::string(TREVIX_TEST_PYTHON) + "' '" +
                        TREVIX_FLUTTER_WEB_STAND_IN + "' \"$@\"\n");
    writeFile(project / "pubspec.yaml", "name: app\n");
    writeFile(project / "lib" / "main.dart", "void main() {}\n");
  }

  Value devServerConfiguration(std::vector<std::string> extra = {}) const {
    Value arguments = Value::array({"--port", "{trevixPort}"});
    for (const std::string& argument : extra) arguments.push_back(argument);
    return Value{{"developmentExecutable", "bin/dev-server"},
                 {"developmentArguments", std::move(arguments)},
                 {"localUrl", "http://127.0.0.1:0/"}};
  }

  WebRuntimeServices services(WebRuntimeTools tools = WebRuntimeTools::host()) {
    return WebRuntimeServices{.clock = &clock,
                              .log = log,
                              .processTable = processTable,
                              .runner = runner,
                              .windows = std::make_shared<WebPreviewWindowBridge>(hub),
                              .browserOrigins = origins,
                              .tools = std::move(tools),
                              .environment = [this](const std::string& name) {
                                const auto found = applicationEnvironment.find(name);
                                return found == applicationEnvironment.end()
                                           ? std::nullopt
                                           : std::optional<std::string>(found->second);
                              }};
  }

  std::shared_ptr<IoWebRuntimeAdapter> adapter(const std::string& key = "web") {
    return IoWebRuntimeAdapter::create(key, services());
  }

  template <typename T>
  T drive(QCoro::Task<T> task) {
    return runAcrossPauses(clock, toFuture(std::move(task)));
  }

  TempDir temp;
  std::filesystem::path project = temp / "project";
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<ProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuPlatformCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  std::shared_ptr<PreviewBrowserOrigin> origins =
      std::make_shared<PreviewBrowserOrigin>(clock, temp / "origins");
  ChannelHub hub;
  ScriptedWebWindows windows{hub};
  // What the adapter reads as the application's own environment.
  std::map<std::string, std::string> applicationEnvironment{{"HOME", "/home/fixture"},
                                                            {"LANG", "C.UTF-8"}};
};

}  // namespace trevix::test
