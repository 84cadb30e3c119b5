// The committed preview declaration read strictly from real folders: defaults and normal forms,
// one fixture per rule it can break with that rule's sentence, the size check before reading,
// links that lead out of the project, and the delivery check for a browser page without one.

#include "base/value.h"
#include "preview/host/preview_host_agent_adapter.h"
#include "preview/primary/preview_surface_manifest_service.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace trevix {
namespace preview_surface_manifest_test {

namespace fs = std::filesystem;
using test::FailsWithCode;
using test::writeFile;

// Writes a manifest into a real project folder under a temporary directory, runs the manifest
// service over that folder, and compares either the surface it returns or the error code and
// sentence it fails with. Most cases start from this one valid web manifest and change a copy, so
// a failure can be put down to the changed part alone. The fixture's helpers form a chain: a test
// declares a manifest, the request names its folder, and the read runs the coroutine to its end. A
// stricter read for delivery and the host-side adapter are checked against the same files.
Value webManifest() {
  return parseJson(R"({
    "schemaVersion": 1,
    "surfaces": [{
      "id": "app", "name": "App", "adapterKey": "web", "rootPath": ".",
      "presentation": "desktop",
      "configuration": {
        "developmentExecutable": "npm", "developmentArguments": ["start"],
        "localUrl": "http://127.0.0.1:0"
      }
    }]
  })");
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// through another test's `temp`. Within one test the folder stays, and later steps build on files
// written by earlier ones.
class PreviewSurfaceManifestTest : public ::testing::Test {
 protected:
  // Creates the folder but no manifest. A test that reads at once therefore meets the "nothing
  // declared" result and not the missing-folder error.
  void SetUp() override { fs::create_directories(project()); }

  fs::path project() const { return temp / "repo" / "apps" / "site"; }
  // Writes to the same fixed file name each time, so a second call in a test replaces the first
  // manifest. A `Value` that is not an object is written as it is, which the list-at-the-top case
  // needs.
  void declare(const Value& manifest) const {
    writeFile(project() / "trevix_rivu_previews.json", toJson(manifest));
  }
  PreviewSurfaceManifestService::Request request() const {
    return {.organizationId = "org",
            .projectDirectory = project().string(),
            .projectId = "proj",
            .repositoryId = "repo"};
  }
  // An empty optional means the folder has no manifest. Use this only where the read should
  // succeed; tests for failures hand the unrun task from `reader.read` to the matcher instead.
  std::optional<std::vector<RivuPreviewSurface>> read() const {
    return test::runTask(reader.read(request()));
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. The test thus runs on after a failed check, and the default surface at the
  // end keeps `front()` off an empty vector.
  RivuPreviewSurface readOne(const Value& manifest) const {
    declare(manifest);
    const auto surfaces = read();
    EXPECT_TRUE(surfaces && surfaces->size() == 1);
    return surfaces && !surfaces->empty() ? surfaces->front() : RivuPreviewSurface{};
  }

  test::TempDir temp;
  const PreviewSurfaceManifestService reader;
};

// Separates two kinds of absence: a folder without the file is a normal empty result, for the
// plain read and for delivery, while a folder that does not exist is an error.
TEST_F(PreviewSurfaceManifestTest, AFolderWithoutTheFileDeclaresNothingAndAMissingFolderFails) {
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_EQ(test::runTask(reader.readForDelivery(request())), std::nullopt);
  auto absent = request();
  absent.projectDirectory = (temp / "absent").string();
  EXPECT_THAT(reader.read(absent), FailsWithCode("path_resolve_failed"));
}

TEST_F(PreviewSurfaceManifestTest, TheAgentsExampleReadsWithItsDefaultsAndNormalForms) {
  const RivuPreviewSurface surface = readOne(webManifest());
  EXPECT_EQ(surface.id, "app");
  EXPECT_EQ(surface.organizationId, "org");
  EXPECT_EQ(surface.projectId, "proj");
  EXPECT_EQ(surface.repositoryId, "repo");
  EXPECT_EQ(surface.name, "App");
  EXPECT_EQ(surface.adapterKey, "web");
  EXPECT_EQ(surface.rootPath, ".");
  EXPECT_EQ(surface.entrypoint, std::nullopt);
  // The manifest has no platform field; the value comes with the web adapter.
  EXPECT_EQ(surface.targetPlatform, "web");
  EXPECT_EQ(surface.presentation, "desktop");
  // No size is declared, so the desktop presentation supplies 1440 by 900. The mobile variant
  // further down gets a width of 390 by the same route.
  EXPECT_EQ(surface.preferredViewportWidth, 1440);
  EXPECT_EQ(surface.preferredViewportHeight, 900);
  EXPECT_EQ(surface.supportsHotReload, std::nullopt);
  EXPECT_EQ(surface.revision, 1);
  EXPECT_FALSE(surface.isArchived());
  ASSERT_TRUE(surface.configuration);
  EXPECT_EQ((*surface.configuration)["localUrl"], "http://127.0.0.1:0");
  EXPECT_TRUE(surface.environmentVariableKeys.empty());

  Value mobile = webManifest();
  // A reference into `mobile`, so the edits below change the manifest that is declared later. A
  // copy here would leave it untouched.
  Value& entry = mobile["surfaces"][0];
  // Outer blanks are trimmed before the characters are checked; a blank is not among the letters,
  // numbers, dashes and underscores an id may hold.
  entry["id"] = "  web_app-2 ";
  entry["presentation"] = "MoBiLe";
  // The string holds one backslash and two closing slashes. The backslash becomes a slash and the
  // trailing ones go, which leaves `client/web`.
  entry["rootPath"] = "client\\web//";
  // The repeated name is dropped and the first occurrence keeps its place, so three entries become
  // two.
  entry["environmentVariableKeys"] = Value::array({"API_URL", "_TOKEN", "API_URL"});
  entry["configuration"]["localUrl"] = "HTTP://LOCALHOST:5173/start";
  entry["configuration"]["readinessUrl"] = "http://[::1]:5173/";
  // Gets the same slash treatment as the root path. The folder is not created in this test, so the
  // read also shows that an artifact directory need not exist yet.
  entry["configuration"]["artifactDirectory"] = "build\\out/";
  // A floating-point number passes when it is whole, and 700.0 reads as 700. The table of broken
  // cases has the opposite, a width of 390.5, which is refused.
  entry["preferredViewportHeight"] = 700.0;
  // Unknown keys are ignored here and at the top level, but an unknown key inside `configuration`
  // is an error.
  entry["extra"] = "ignored";
  mobile["ignoredTopLevel"] = true;
  // The root folder has to exist before the read, or it would fail with the sentence about a
  // missing source root.
  fs::create_directories(project() / "client" / "web");
  const RivuPreviewSurface normal = readOne(mobile);
  EXPECT_EQ(normal.id, "web_app-2");
  EXPECT_EQ(normal.presentation, "mobile");
  EXPECT_EQ(normal.rootPath, "client/web");
  // Width and height fall back separately: the width was left out and comes from the mobile
  // presentation, while the declared height of 700 stands.
  EXPECT_EQ(normal.preferredViewportWidth, 390);
  EXPECT_EQ(normal.preferredViewportHeight, 700);
  EXPECT_EQ(normal.environmentVariableKeys, (std::vector<std::string>{"API_URL", "_TOKEN"}));
  EXPECT_EQ((*normal.configuration)["localUrl"], "http://localhost:5173/start");
  EXPECT_EQ((*normal.configuration)["readinessUrl"], "http://[::1]:5173/");
  EXPECT_EQ((*normal.configuration)["artifactDirectory"], "build/out");
}

// Adds the missing files one at a time, which fixes the order of the checks: the entrypoint is
// looked for first, the pubspec second. The manifest names no entrypoint, so `lib/main.dart` is
// the default. Its `schemaVersion` of 1.0 counts as 1.
TEST_F(PreviewSurfaceManifestTest, AFlutterWebSurfaceNeedsItsEntrypointAndPubspec) {
  Value manifest = parseJson(
      R"({"schemaVersion": 1.0, "surfaces": [{"id": "f", "name": "F", "adapterKey": "flutterWeb",
          "rootPath": "mobile", "configuration": {"browserVerification": "trevixRivu"}}]})");
  // With the root folder in place, the first failure can only come from a later check, here the
  // one for the entrypoint.
  fs::create_directories(project() / "mobile");
  declare(manifest);
  EXPECT_THAT(reader.read(request()),
              FailsWithCode("format_error", "Preview surface f has no runnable entrypoint."));
  writeFile(project() / "mobile" / "lib" / "main.dart", "void main() {}");
  EXPECT_THAT(reader.read(request()),
              FailsWithCode("format_error", "Preview surface f is not a Flutter project."));
  writeFile(project() / "mobile" / "pubspec.yaml", "name: f\n");
  const RivuPreviewSurface surface = readOne(manifest);
  EXPECT_EQ(surface.entrypoint, "lib/main.dart");
  // The same setting is refused for the plain web adapter, as a case in the table below shows.
  EXPECT_EQ((*surface.configuration)["browserVerification"], "trevixRivu");
}

// One row of the table: a label for the failure trace, an edit that breaks one rule, and the exact
// sentence expected.
struct BrokenCase {
  const char* what;
  // Receives the whole manifest and a separate copy of its single surface. An edit may change
  // either one; the loop decides whether the copied surface is put back.
  std::function<void(Value& manifest, Value& surface)> change;
  std::string sentence;
};

TEST_F(PreviewSurfaceManifestTest, EveryBrokenRuleFailsWithItsOwnSentence) {
  // 124 characters as written, 118 once trimmed. The case using it expects a refusal, so the
  // length is measured with the blanks included.
  const std::string padded = "   " + std::string(118, 'n') + "   ";
  const BrokenCase cases[] = {
      {"a list at the top", [](Value& m, Value&) { m = Value::array({1}); },
       "The Preview surface manifest must be an object."},
      {"schema as text", [](Value& m, Value&) { m["schemaVersion"] = "1"; },
       "The Preview surface manifest schema is unsupported."},
      {"schema 2", [](Value& m, Value&) { m["schemaVersion"] = 2; },
       "The Preview surface manifest schema is unsupported."},
      {"no surfaces", [](Value& m, Value&) { m.erase("surfaces"); },
       "The Preview surface manifest must contain exactly one surface."},
      {"empty surfaces", [](Value& m, Value&) { m["surfaces"] = Value::array(); },
       "The Preview surface manifest must contain exactly one surface."},
      {"two surfaces", [](Value& m, Value& s) { m["surfaces"].push_back(s); },
       "The Preview surface manifest must contain exactly one surface."},
      {"surfaces as an object", [](Value& m, Value& s) { m["surfaces"] = Value::object({{"app", s}}); },
       "The Preview surface manifest must contain exactly one surface."},
      {"a surface as text", [](Value&, Value& s) { s = "app"; },
       "Every Preview surface must be an object."},
      {"blank id", [](Value&, Value& s) { s["id"] = "  "; }, "Preview surface id is invalid."},
      {"id too long", [](Value&, Value& s) { s["id"] = std::string(129, 'a'); },
       "Preview surface id is invalid."},
      {"id with a dot", [](Value&, Value& s) { s["id"] = "my.app"; },
       "Preview surface ids must be unique letters, numbers, dashes, or underscores."},
      {"adapter in capitals", [](Value&, Value& s) { s["adapterKey"] = "Web"; },
       "Preview surface adapterKey must be flutterWeb or web."},
      {"adapter too long", [](Value&, Value& s) { s["adapterKey"] = std::string(17, 'w'); },
       "Preview surface adapterKey is invalid."},
      {"root with a dot segment", [](Value&, Value& s) { s["rootPath"] = "./client"; },
       "A Preview surface path is invalid."},
      {"root climbing out", [](Value&, Value& s) { s["rootPath"] = "client/../.."; },
       "A Preview surface path is invalid."},
      {"root inside git", [](Value&, Value& s) { s["rootPath"] = ".git/hooks"; },
       "A Preview surface path is invalid."},
      {"absolute root", [](Value&, Value& s) { s["rootPath"] = "/tmp"; },
       "A Preview surface path is invalid."},
      {"root as a number", [](Value&, Value& s) { s["rootPath"] = 3; },
       "A Preview surface path is invalid."},
      {"root too long", [](Value&, Value& s) { s["rootPath"] = std::string(1025, 'r'); },
       "A Preview surface path is invalid."},
      {"missing root folder", [](Value&, Value& s) { s["rootPath"] = "nowhere"; },
       "Preview surface app has no runnable source root."},
      {"blank entrypoint", [](Value&, Value& s) { s["entrypoint"] = " "; },
       "Preview surface entrypoint is invalid."},
      {"missing entrypoint file", [](Value&, Value& s) { s["entrypoint"] = "src/main.js"; },
       "Preview surface app has no runnable entrypoint."},
      {"blank presentation", [](Value&, Value& s) { s["presentation"] = ""; },
       "Preview surface presentation is invalid."},
      {"tablet presentation", [](Value&, Value& s) { s["presentation"] = "tablet"; },
       "Preview surface presentation is invalid for web."},
      {"configuration as a list", [](Value&, Value& s) { s["configuration"] = Value::array(); },
       "Preview surface configuration must be an object."},
      {"unknown configuration key", [](Value&, Value& s) { s["configuration"]["shell"] = "sh"; },
       "Preview surface configuration contains an unsupported field."},
      {"web without either command or address",
       [](Value&, Value& s) { s["configuration"] = Value::object(); },
       "A web Preview surface requires localUrl."},
      {"web with a null address", [](Value&, Value& s) { s["configuration"]["localUrl"] = nullptr; },
       "A web Preview surface requires localUrl."},
      {"web without a command",
       [](Value&, Value& s) { s["configuration"].erase("developmentExecutable"); },
       "A web Preview surface requires developmentExecutable."},
      {"address with a fragment",
       [](Value&, Value& s) { s["configuration"]["localUrl"] = "http://127.0.0.1:3000/#top"; },
       "Preview surface localUrl must be an HTTP loopback URL."},
      {"address with user information",
       [](Value&, Value& s) { s["configuration"]["localUrl"] = "http://me@localhost:3000"; },
       "Preview surface localUrl must be an HTTP loopback URL."},
      {"address on the LAN",
       [](Value&, Value& s) { s["configuration"]["localUrl"] = "http://192.168.1.4:3000"; },
       "Preview surface localUrl must be an HTTP loopback URL."},
      {"WebSocket address",
       [](Value&, Value& s) { s["configuration"]["localUrl"] = "ws://127.0.0.1:3000"; },
       "Preview surface localUrl must be an HTTP loopback URL."},
      {"readiness elsewhere",
       [](Value&, Value& s) { s["configuration"]["readinessUrl"] = "https://example.com/"; },
       "Preview surface readinessUrl must be an HTTP loopback URL."},
      {"command as a relative script",
       [](Value&, Value& s) { s["configuration"]["developmentExecutable"] = "./run.sh"; },
       "Preview surface developmentExecutable is invalid."},
      {"command as an absolute path",
       [](Value&, Value& s) { s["configuration"]["developmentExecutable"] = "/usr/bin/npm"; },
       "Preview surface developmentExecutable is invalid."},
      {"preparation with shell syntax",
       [](Value&, Value& s) { s["configuration"]["prepareExecutable"] = "npm;rm"; },
       "Preview surface prepareExecutable is invalid."},
      {"51 arguments",
       [](Value&, Value& s) {
         // The base manifest already holds one argument, so the list is emptied first to make the
         // count exactly 51.
         s["configuration"]["developmentArguments"] = Value::array();
         for (int i = 0; i < 51; ++i) s["configuration"]["developmentArguments"].push_back("a");
       },
       "Preview surface developmentArguments is invalid."},
      {"an argument with a line feed",
       [](Value&, Value& s) { s["configuration"]["buildArguments"] = Value::array({"run\nrm"}); },
       "Preview surface buildArguments is invalid."},
      {"an escaping validator",
       [](Value&, Value& s) { s["configuration"]["instanceValidator"] = "../check.js"; },
       "A Preview surface path is invalid."},
      {"browser verification on web",
       [](Value&, Value& s) { s["configuration"]["browserVerification"] = "trevixRivu"; },
       "Unsupported browser verification provider."},
      {"oversized configuration",
       [](Value&, Value& s) {
         Value arguments = Value::array();
         // Each list has 50 arguments of 500 characters, 25,000 in all, and two lists make 50,000.
         // The expected sentence speaks of the whole configuration, so neither the count nor the
         // length of an argument may trip its own rule first.
         for (int i = 0; i < 50; ++i) arguments.push_back(std::string(500, 'x'));
         s["configuration"]["developmentArguments"] = arguments;
         s["configuration"]["prepareArguments"] = arguments;
       },
       "Preview surface configuration is too large."},
      {"padded name too long untrimmed", [&padded](Value&, Value& s) { s["name"] = padded; },
       "Preview surface name is invalid."},
      {"width 390.5", [](Value&, Value& s) { s["preferredViewportWidth"] = 390.5; },
       "Preview surface width must be from 320 through 4096."},
      {"width 319", [](Value&, Value& s) { s["preferredViewportWidth"] = 319; },
       "Preview surface width must be from 320 through 4096."},
      {"width 4097", [](Value&, Value& s) { s["preferredViewportWidth"] = 4097; },
       "Preview surface width must be from 320 through 4096."},
      {"width as text", [](Value&, Value& s) { s["preferredViewportWidth"] = "390"; },
       "Preview surface width must be from 320 through 4096."},
      {"height 2161", [](Value&, Value& s) { s["preferredViewportHeight"] = 2161; },
       "Preview surface height must be from 240 through 2160."},
      {"51 variable names",
       [](Value&, Value& s) {
         s["environmentVariableKeys"] = Value::array();
         // The names K0 to K50 all differ. Equal names would not do for this case, since the
         // reader drops duplicates and the list could shrink below the limit.
         for (int i = 0; i < 51; ++i) s["environmentVariableKeys"].push_back("K" + std::to_string(i));
       },
       "Preview environmentVariableKeys must contain at most 50 names."},
      {"a lower-case variable name",
       [](Value&, Value& s) { s["environmentVariableKeys"] = Value::array({"api_url"}); },
       "Preview environmentVariableKeys contains an invalid name."},
  };
  for (const BrokenCase& broken : cases) {
    SCOPED_TRACE(broken.what);
    // Rebuilt for each case, so no edit carries over into the next one.
    Value manifest = webManifest();
    // A copy and not a reference, because some edits replace the manifest or its `surfaces` and
    // would leave a reference pointing at a destroyed element.
    Value surface = manifest["surfaces"][0];
    broken.change(manifest, surface);
    // Puts the surface back only while the manifest still has a list with one entry. With two
    // surfaces, an empty list or an object in place of the list, the edit to the manifest is
    // itself the case and must stay. The object test comes first because looking up a key by name
    // fails on a list.
    if (manifest.is_object() && manifest.contains("surfaces") && manifest["surfaces"].is_array() &&
        manifest["surfaces"].size() == 1)
      manifest["surfaces"][0] = surface;
    declare(manifest);
    EXPECT_THAT(reader.read(request()), FailsWithCode("format_error", broken.sentence));
  }
}

TEST_F(PreviewSurfaceManifestTest, AnOversizedFileIsRefusedAndBrokenJsonIsAFormatError) {
  // One byte over the limit and nothing but blanks, which is not valid JSON either. Getting the
  // size sentence shows that the size is checked before the text is parsed.
  writeFile(project() / "trevix_rivu_previews.json",
            std::string(PreviewSurfaceManifestService::kMaximumFileBytes + 1, ' '));
  EXPECT_THAT(reader.read(request()),
              FailsWithCode("format_error", "The Preview surface manifest is too large."));
  writeFile(project() / "trevix_rivu_previews.json", "{\"schemaVersion\": 1,");
  // Only the code is compared here, so the wording of a parse error may change without breaking
  // the test.
  EXPECT_THAT(reader.read(request()), FailsWithCode("format_error"));
}

TEST_F(PreviewSurfaceManifestTest, ARootFolderLinkedOutsideTheProjectEscapes) {
  fs::create_directories(temp / "outside");
  // The link leads to a real directory and its name is a plain relative path. Neither the path
  // rules nor the missing-root check can refuse it; the failure has to come from resolving the
  // link.
  fs::create_directory_symlink(temp / "outside", project() / "linked");
  Value manifest = webManifest();
  manifest["surfaces"][0]["rootPath"] = "linked";
  declare(manifest);
  EXPECT_THAT(reader.read(request()),
              FailsWithCode("format_error", "Preview surface app escapes the project source root."));
}

// The plain read accepts a folder with pages and no manifest as "nothing declared"; only the
// delivery read refuses it. Two pages exist and the sentence names `public/index.html`, so that
// one is looked for before `web/index.html`. Once a manifest is there, the pages no longer matter.
TEST_F(PreviewSurfaceManifestTest, DeliveryRefusesABrowserPageWithoutADeclaration) {
  writeFile(project() / "web" / "index.html", "<html></html>");
  writeFile(project() / "public" / "index.html", "<html></html>");
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_THAT(reader.readForDelivery(request()),
              FailsWithCode("format_error",
                            ::testing::StartsWith("The browser app has public/index.html but no "
                                                  "trevix_rivu_previews.json in its project root.")));
  declare(webManifest());
  const auto surfaces = test::runTask(reader.readForDelivery(request()));
  ASSERT_TRUE(surfaces);
  EXPECT_EQ(surfaces->front().id, "app");
}

TEST_F(PreviewSurfaceManifestTest, TheHostSideReadsCandidateDeclarationsThroughTheSameReader) {
  PreviewHostAgentAdapter adapter;
  // Makes a new task for each call, since a finished coroutine cannot be run again, and picks up
  // whatever manifest is on disk at that moment.
  const auto readThrough = [&] {
    return adapter.readDeclaredSurfaces("org", project().string(), "proj", "repo");
  };
  EXPECT_EQ(test::runTask(readThrough()), std::nullopt);
  declare(webManifest());
  const auto maps = test::runTask(readThrough());
  ASSERT_TRUE(maps && maps->size() == 1);
  // The adapter returns maps, not surfaces, so the map is turned back into a surface to show that
  // ids, the default width and the configuration survive the trip.
  const RivuPreviewSurface back = RivuPreviewSurface::fromMap(maps->front());
  EXPECT_EQ(back.id, "app");
  EXPECT_EQ(back.projectId, "proj");
  EXPECT_EQ(back.preferredViewportWidth, 1440);
  EXPECT_EQ((*back.configuration)["developmentExecutable"], "npm");
  Value broken = webManifest();
  broken["schemaVersion"] = 2;
  declare(broken);
  EXPECT_THAT(readThrough(),
              FailsWithCode("format_error", "The Preview surface manifest schema is unsupported."));
}

}  // namespace preview_surface_manifest_test
}  // namespace trevix
