// The web runtime's launch settings as tables: addresses and the loopback rule, the dynamic port
// and the argument placeholders, the default command line of the toolkit's web build, the
// child's environment (nothing beyond the allow-list, PATH, the declared variables and the
// additions; never this program's own variables), the working folder and the window's address.

#include "base/value.h"
#include "models/rivu_preview_surface.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/web/web_runtime_launch_settings.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <QtCore/QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace web_runtime_launch_settings_test {

using test::ThrowsCode;
using Settings = WebRuntimeLaunchSettings;
using ::testing::ElementsAre;

// The configuration defaults to an empty object, not to a null pointer; a test that needs a
// surface without any configuration has to reset the pointer itself.
RivuPreviewSurface surfaceOf(const std::string& adapterKey, Value configuration = Value::object()) {
  return RivuPreviewSurface{.id = "app",
                            .organizationId = "org-1",
                            .projectId = "project-1",
                            .adapterKey = adapterKey,
                            .configuration = std::make_shared<const Value>(std::move(configuration))};
}

// QUrl gives -1 when the address names no port, so an address that lost its port fails the
// comparisons built on this number.
int portOf(const std::string& uri) {
  return QUrl(QString::fromStdString(uri)).port();
}

TEST(WebRuntimeLaunchSettings, PlaceholdersTakeTheRuntimeAddressAndOnlyThePlaceholderPortIsChosen) {
  // The local URL writes out port 5173, yet the placeholders in the arguments make the port
  // dynamic: the written port is replaced and the path /app is kept.
  const Value placeholders{{"developmentExecutable", "npm"},
                           {"localUrl", "http://127.0.0.1:5173/app"},
                           {"developmentArguments",
                            Value::array({"--port", "{trevixPort}", "--origin={trevixOrigin}",
                                          "--host", "{trevixHost}", "{trevixPort}{trevixPort}"})}};
  const RivuPreviewSurface dynamic = surfaceOf("web", placeholders);
  ASSERT_TRUE(Settings::usesDynamicPort(dynamic, Settings::resolveLocalUri(dynamic)));
  // The chosen port is not known beforehand, so the address is resolved once and the same string
  // goes to the arguments and the additions. Resolving it again for one of them could give the
  // command and its environment different ports.
  const std::string runtime = Settings::resolveRuntimeLocalUri(dynamic);
  const int port = portOf(runtime);
  EXPECT_NE(port, 5173);
  EXPECT_GT(port, 0);
  EXPECT_EQ(runtime, "http://127.0.0.1:" + std::to_string(port) + "/app");
  const std::string p = std::to_string(port);
  // Placeholders are replaced inside longer arguments and as often as they occur: with port 45001
  // the last argument becomes 4500145001.
  EXPECT_THAT(Settings::resolveArguments(dynamic, runtime),
              ElementsAre("--port", p, "--origin=http://127.0.0.1:" + p, "--host", "127.0.0.1",
                          p + p));
  EXPECT_EQ(Settings::runtimeAdditions(dynamic, runtime),
            (EnvironmentMap{{"TREVIX_PREVIEW_HOST", "127.0.0.1"},
                            {"TREVIX_PREVIEW_ORIGIN", "http://127.0.0.1:" + p},
                            {"TREVIX_PREVIEW_PORT", p}}));

  // Either port 0 in the URL or a placeholder in the arguments is enough to make the port dynamic.
  // A URL without a port is not treated as port 0 and stays as configured.
  const struct {
    const char* name;
    Value configuration;
    bool dynamic;
  } rows[] = {
      {"the port written out", {{"localUrl", "http://127.0.0.1:5173"},
                                {"developmentArguments", Value::array({"--port", "5173"})}},
       false},
      {"port 0", {{"localUrl", "http://localhost:0"}}, true},
      {"an origin placeholder", {{"localUrl", "http://localhost:80"},
                                 {"developmentArguments", Value::array({"{trevixOrigin}"})}},
       true},
      {"no port at all", {{"localUrl", "http://localhost/"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RivuPreviewSurface surface = surfaceOf("web", row.configuration);
    EXPECT_EQ(Settings::usesDynamicPort(surface, Settings::resolveLocalUri(surface)), row.dynamic);
    if (!row.dynamic) {
      // A fixed address comes back character for character, including its trailing slash or the
      // lack of one.
      EXPECT_EQ(Settings::resolveRuntimeLocalUri(surface),
                row.configuration["localUrl"].get<std::string>());
    }
  }
}

TEST(WebRuntimeLaunchSettings, TheToolkitsWebBuildRunsItsDefaultCommandLineOnAFreePort) {
  RivuPreviewSurface surface = surfaceOf("flutterWeb", Value());
  // This covers a surface whose configuration pointer is null, which the settings must accept as
  // well as an empty object.
  surface.configuration = nullptr;
  const std::string runtime = Settings::resolveRuntimeLocalUri(surface);
  const std::string port = std::to_string(portOf(runtime));
  EXPECT_EQ(runtime, "http://127.0.0.1:" + port);
  // The whole list is compared in order, so a new default flag has to be added here too. The port
  // after --web-port must be the one in the runtime address, as that is where the preview is
  // looked for.
  EXPECT_THAT(Settings::resolveArguments(surface, runtime),
              ElementsAre("run", "--release", "--no-pub", "--machine", "-d", "web-server",
                          "--web-hostname", "127.0.0.1", "--web-port", port,
                          "--web-allow-expose-url",
                          "--dart-define=TREVIX_RIVU_PREVIEW_ORGANIZATION_ID=org-1",
                          "--dart-define=TREVIX_RIVU_PREVIEW_PROJECT_ID=project-1"));
  // The entrypoint is trimmed and goes to the end of the default command line as two separate
  // arguments.
  surface.entrypoint = " lib/app.dart ";
  const std::vector<std::string> targeted = Settings::resolveArguments(surface, runtime);
  EXPECT_THAT(std::vector<std::string>(targeted.end() - 2, targeted.end()),
              ElementsAre("--target", "lib/app.dart"));
  EXPECT_EQ(Settings::runtimeAdditions(surface, runtime).at("FLUTTER_SUPPRESS_ANALYTICS"), "true");
  EXPECT_EQ(Settings::runtimeAdditions(surface, runtime).at("DART_SUPPRESS_ANALYTICS"), "true");
  // An empty executable falls back to flutter for this adapter. A web surface has no such default:
  // its executable is trimmed when given, and a missing one is an error.
  EXPECT_EQ(Settings::developmentCommand(surfaceOf("flutterWeb", {{"developmentExecutable", ""}})),
            "flutter");
  EXPECT_EQ(Settings::developmentCommand(surfaceOf("web", {{"developmentExecutable", " npm "}})),
            "npm");
  EXPECT_THAT([] { Settings::developmentCommand(surfaceOf("web")); },
              ThrowsCode("web_command_missing",
                         "Configure a development executable for this web surface."));
  // Neither a single string nor a list with a number in it is converted; both are refused as a
  // whole.
  for (const Value& arguments : {Value("--port"), Value::array({"run", 3})}) {
    EXPECT_THAT(
        [&] {
          Settings::resolveArguments(surfaceOf("web", {{"developmentArguments", arguments}}),
                                     runtime);
        },
        ThrowsCode("web_arguments_invalid", "Web development arguments must be a list of strings."));
  }
}

TEST(WebRuntimeLaunchSettings, AddressesMustBeHttpAndLoopback) {
  EXPECT_THAT([] { Settings::resolveLocalUri(surfaceOf("web")); },
              ThrowsCode("web_local_url_invalid", "Configure a valid local URL for this web surface."));
  EXPECT_THAT([] { Settings::resolveLocalUri(surfaceOf("web", {{"localUrl", "ws://localhost:1"}})); },
              ThrowsCode("web_local_url_invalid"));
  // A readiness URL of the wrong type is an error and does not fall back to the local URL. The
  // fallback applies when the key is absent, as the next check shows.
  EXPECT_THAT(
      [] {
        Settings::resolveReadyUri(
            surfaceOf("web", {{"localUrl", "http://localhost:1"}, {"readinessUrl", 7}}));
      },
      ThrowsCode("web_readiness_url_invalid",
                 "Configure a valid readiness URL for this web surface."));
  EXPECT_EQ(Settings::resolveReadyUri(surfaceOf("web", {{"localUrl", "http://localhost:1/a"}})),
            "http://localhost:1/a");

  const struct {
    const char* uri;
    bool passes;
  } rows[] = {
      {"http://localhost:3000/", true},  {"http://127.0.0.1:3000", true},
      {"https://[::1]:3000/x", true},    {"http://127.4.0.9:80", true},
      {"http://LOCALHOST:1", true},      {"http://192.168.1.10:3000", false},
      {"http://localhost:3000/#top", false}, {"http://user@localhost:3000", false},
      {"http://example.com", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    if (row.passes) {
      EXPECT_NO_THROW(Settings::requireLoopbackUri(row.uri, "local URL"));
    } else {
      // The second argument is the label that appears in the message, so callers tell the user
      // which of the addresses is wrong.
      EXPECT_THAT([&] { Settings::requireLoopbackUri(row.uri, "readiness URL"); },
                  ThrowsCode("web_loopback_url_required",
                             "The web preview readiness URL must use localhost or a loopback IP."));
    }
  }
  EXPECT_EQ(Settings::runtimeReadyUri(surfaceOf("web", {{"localUrl", "http://localhost:0"},
                                                        {"readinessUrl",
                                                         "http://localhost:3000/health?deep=1"}}),
                                      "http://127.0.0.1:45001"),
            "http://127.0.0.1:45001/health?deep=1");
}

TEST(WebRuntimeLaunchSettings, TheChildGetsTheAllowListPathTheDeclaredVariablesAndTheAdditionsOnly) {
  // The application's environment mixes names on the allow-list with names that must not reach the
  // child, among them its own PATH, which is replaced by the one passed in separately.
  const std::map<std::string, std::string> application{
      {"HOME", "/Users/someone"},
      {"USER", "someone"},
      {"LANG", "en_US.UTF-8"},
      {"TMPDIR", ""},  // set but empty: not passed
      {"PATH", "/should/not/pass"},
      {"AWS_SECRET_ACCESS_KEY", "secret"},
      {"TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE", "/keys/app.pem"},
      {"FLUTTER_ROOT", "/sdk/flutter"}};
  // An unset name gives nullopt and a set but empty one gives an empty string; TMPDIR shows that
  // both end up left out.
  const EnvironmentLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = application.find(name);
    return found == application.end() ? std::nullopt : std::optional(found->second);
  };
  // What a committed declaration names, with this application's values of them.
  const EnvironmentMap declared{{"API_URL", "https://api.example"},
                                {"HOME", "/declared/home"},
                                {"TREVIX_RIVU_CODE_HOST_APP_ID", "12345"},
                                {"TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE", "/keys/app.pem"},
                                {"TREVIX_RIVU_BACKEND_URL", "wss://team.example"}};
  // Declared values win over inherited ones, so HOME becomes /declared/home. The TREVIX_RIVU names
  // are dropped even though they are declared, while TREVIX_PREVIEW_PORT passes because it comes
  // in as an addition.
  const EnvironmentMap environment = Settings::childEnvironment(
      declared, {{"PATH", "/tools/bin:/usr/bin"}}, {{"TREVIX_PREVIEW_PORT", "4000"}}, lookup);
  // Comparing the complete map makes one extra variable fail the test, which a check for the
  // expected names would miss.
  EXPECT_EQ(environment, (EnvironmentMap{{"API_URL", "https://api.example"},
                                         {"FLUTTER_ROOT", "/sdk/flutter"},
                                         {"HOME", "/declared/home"},
                                         {"LANG", "en_US.UTF-8"},
                                         {"PATH", "/tools/bin:/usr/bin"},
                                         {"TREVIX_PREVIEW_PORT", "4000"},
                                         {"USER", "someone"}}));
  // The list is pinned in full and in order, so widening what children inherit takes a deliberate
  // change here.
  EXPECT_THAT(Settings::inheritedVariables(),
              ElementsAre("HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "SHELL",
                          "PUB_CACHE", "FLUTTER_ROOT", "JAVA_HOME", "DEVELOPER_DIR"));
}

TEST(WebRuntimeLaunchSettings, TheWindowAddressAndPresentation) {
  RuntimeAdapterContext context{.surface = surfaceOf("flutterWeb"),
                                .instance = {.id = "i", .organizationId = " org-1 ",
                                             .projectId = "project-1"}};
  // For flutterWeb the optional address wins over the other two when present. Its query is kept,
  // and the organization and project ids are appended after it, trimmed: " org-1 " becomes org-1.
  EXPECT_EQ(Settings::previewClientUri(context, std::string("http://127.0.0.1:7000/?theme=dark"),
                                       "http://127.0.0.1:7100", "http://127.0.0.1:7200"),
            "http://127.0.0.1:7000/?theme=dark&ostrelOrganizationId=org-1&ostrelProjectId=project-1");
  context.surface = surfaceOf("web");
  // For the web adapter the address is returned unchanged, without the ids, since the served page
  // is the project's own.
  EXPECT_EQ(Settings::previewClientUri(context, std::nullopt, "http://127.0.0.1:7100/a?b=c",
                                       "http://127.0.0.1:7200"),
            "http://127.0.0.1:7100/a?b=c");
  // The loopback rule is applied here again, so an address that did not pass through the earlier
  // checks is still refused.
  EXPECT_THAT([&] { Settings::previewClientUri(context, std::nullopt, "http://10.0.0.2:1", ""); },
              ThrowsCode("web_loopback_url_required",
                         "The web preview local URL must use localhost or a loopback IP."));

  // The requested value is trimmed and compared without regard to case, and mobile is another word
  // for phone. A null pointer means nothing was requested; then the second argument decides, and
  // it is normalized in the same way.
  const Value mobile(" Mobile ");
  const Value desktop("desktop");
  EXPECT_EQ(Settings::resolveWindowPresentation(&mobile, "desktop"), "phone");
  EXPECT_EQ(Settings::resolveWindowPresentation(&desktop, "phone"), "desktop");
  EXPECT_EQ(Settings::resolveWindowPresentation(nullptr, "mobile"), "phone");
  // An unknown or non-string request throws instead of quietly taking the valid default passed
  // beside it.
  for (const Value& invalid : {Value("tablet"), Value(3)}) {
    EXPECT_THAT([&] { Settings::resolveWindowPresentation(&invalid, "desktop"); },
                ThrowsCode("web_preview_presentation_invalid",
                           "The web Preview must use a phone or desktop window."));
  }
}

TEST(WebRuntimeLaunchSettings, TheSurfaceRootStaysInsideItsProjectSource) {
  namespace fs = std::filesystem;
  test::TempDir temp;
  const fs::path base = temp / "project";
  fs::create_directories(base / "apps" / "web");
  fs::create_directories(temp / "outside");
  // The link's name looks like an ordinary folder inside the project; that it leads outside shows
  // up once the path is resolved.
  fs::create_directory_symlink(temp / "outside", base / "escape");
  // The temporary folder may itself be reached through a link, as on macOS, so the expected paths
  // are built from the canonical base.
  const std::string resolvedBase = fs::canonical(base).string();
  const auto rooted = [](std::optional<std::string> root) {
    RivuPreviewSurface surface = surfaceOf("web");
    surface.rootPath = std::move(root);
    return surface;
  };
  EXPECT_EQ(Settings::resolveWorkingDirectoryIn(base.string(), rooted(std::nullopt)), resolvedBase);
  EXPECT_EQ(Settings::resolveWorkingDirectoryIn(base.string(), rooted(" . ")), resolvedBase);
  // Backslashes count as separators, so a root written in the Windows manner finds the same
  // folder.
  EXPECT_EQ(Settings::resolveWorkingDirectoryIn(base.string(), rooted("apps\\web")),
            resolvedBase + "/apps/web");
  // apps//web and apps/./web would resolve to a folder inside the project but are refused for
  // their empty and dot segments. The .git folder does not exist here, and the result is still the
  // unsafe code and not the unavailable one.
  for (const char* unsafe : {"../outside", ".git/hooks", "apps//web", "/etc", "apps/./web",
                             "apps/.trevix", "escape"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_THAT([&] { Settings::resolveWorkingDirectoryIn(base.string(), rooted(unsafe)); },
                ThrowsCode("web_root_path_unsafe",
                           "A web surface root must stay inside its project source."));
  }
  // A path that is well formed and inside the project but missing has its own code, so the two
  // mistakes can be told apart.
  EXPECT_THAT([&] { Settings::resolveWorkingDirectoryIn(base.string(), rooted("apps/mobile")); },
              ThrowsCode("web_root_path_unavailable",
                         "The configured web preview folder does not exist."));
  // The match is on a whole path segment: .trevix-code merely begins with the same letters.
  EXPECT_TRUE(Settings::containsTrevixMetadata("/a/.trevix/runtime"));
  EXPECT_FALSE(Settings::containsTrevixMetadata("/a/.trevix-code/runtime"));
}

}  // namespace web_runtime_launch_settings_test
}  // namespace trevix
