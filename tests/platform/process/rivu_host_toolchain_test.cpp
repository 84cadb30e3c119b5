/*
 * Checks how a tool name becomes the path of an executable, using real files below a temporary
 * folder and an environment that SetUp empties of inherited settings. The tests place tools in
 * some of the search places and call resolve(), which asks the toolchain on behalf of the project
 * folder. Together they fix an order: an override, then project folders up to the repository root,
 * then PATH, then folders below HOME. Login-shell discovery needs SHELL, so the tests that use it
 * set that variable themselves, and its time limit runs on the manual clock.
 */
#include "platform/process/rivu_host_toolchain.h"

#include "base/clock.h"
#include "platform/pending_task.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::ThrowsCode;

class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = (temp / "home").string();
    fs::create_directories(home);
    // The .git folder marks where the upward search from the project ends. The project lies two
    // levels below it, so there are folders to search at, between and above these points.
    fs::create_directories(temp / "repo" / ".git");
    fs::create_directories(temp / "repo" / "app" / "web");
    project = (temp / "repo" / "app" / "web").string();
    env.set("HOME", home);
    // The empty entry between the colons and the relative one are there to be dropped; the first
    // test expects just the two absolute folders back.
    env.set("PATH", (temp / "path-a").string() + "::relative:" + (temp / "path-b").string());
    env.set("SHELL", "");  // no login-shell discovery unless a test asks for it
    // A value inherited from the shell that runs the tests would otherwise decide a lookup before
    // the files made here are looked at.
    for (const char* name :
         {"TREVIX_NODE", "TREVIX_NPM", "TREVIX_PYTHON", "TREVIX_FLUTTER", "TREVIX_DART",
          "FLUTTER_ROOT", "TREVIX_RIVU_CACHE_DIRECTORY",
          "TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "TREVIX_RIVU_HOST_RUNTIME_DIRECTORY",
          "XDG_CACHE_HOME", "XDG_DATA_HOME", "TREVIX_RIVU_REPOSITORY_STORAGE_KEY"}) {
      env.unset(name);
    }
  }

  // With executable false the file gets read and write permission only, so it exists under the
  // right name but cannot be run. The path comes back as text, ready to compare with what
  // resolve() returns.
  std::string tool(const fs::path& path, bool executable = true,
                   const std::string& body = "#!/bin/sh\nexit 0\n") {
    test::writeFile(path, body);
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }
  std::string resolve(const std::string& name, std::optional<Future<void>> stop = std::nullopt) {
    return runTask(toolchain.resolve(std::move(stop), name, project));
  }
  test::TempDir temp;
  test::ScopedEnvironment env;
  std::string home;
  std::string project;
  // These four are declared in the order they need each other: the table takes the clock, the
  // runner takes both and the toolchain takes the runner. Members are built in this order and
  // destroyed in reverse, so nothing is handed an object that does not exist yet.
  ManualClock clock;
  PsProcessTable table{clock};
  RivuProcessCommandRunner runner{clock, table};
  RivuHostToolchain toolchain{runner};
};

TEST_F(ToolchainTest, DirectoriesFromPathAndProject) {
  EXPECT_EQ(RivuHostToolchain::pathDirectories(),
            (std::vector<std::string>{(temp / "path-a").string(), (temp / "path-b").string()}));
  // The trailing slash is dropped and the walk goes upwards, nearest folder first, ending with the
  // folder that holds .git, which is itself included.
  EXPECT_EQ(RivuHostToolchain::projectDirectories(project + "/"),
            (std::vector<std::string>{project, (temp / "repo" / "app").string(),
                                      (temp / "repo").string()}));
  // The root has no parent, so the walk has to end with the root itself.
  EXPECT_EQ(RivuHostToolchain::projectDirectories("/").back(), "/");
}

TEST_F(ToolchainTest, AnOverrideDecidesAlone) {
  tool(temp / "path-a" / "node");
  // A usable node on PATH does not rescue a bad override: the lookup fails instead of falling
  // back. The message shows the path without the spaces put around it here, so the value is
  // trimmed first.
  env.set("TREVIX_NODE", "  " + (temp / "missing-node").string() + " ");
  EXPECT_THAT(
      [&] { resolve("node"); },
      ThrowsCode(
          "host_toolchain_unavailable",
          "TREVIX_NODE explicitly selects an unavailable node "
          "executable: " +
              (temp / "missing-node").string() +
              ". Restore that configured tool at this path. Changing an inherited environment "
              "override requires relaunching the host; do not silently substitute a different "
              "toolchain."));
  const std::string pinned = tool(temp / "pinned" / "node");
  env.set("TREVIX_NODE", pinned);
  EXPECT_EQ(resolve("node"), pinned);
  env.set("TREVIX_NODE", "   ");  // blank counts as unset
  EXPECT_EQ(resolve("node"), (temp / "path-a" / "node").string());
}

TEST_F(ToolchainTest, ProjectLocalToolsComeFirstAndStopAtTheRepositoryRoot) {
  tool(temp / "path-a" / "npm");
  tool(temp / "path-a" / "python3");
  tool(temp / "repo" / "app" / "web" / "bin" / "npm", false);  // not executable: skipped
  // This wrapper stands one level above the project. It is reached because the search goes on past
  // the npm that cannot be run, and it wins over the npm on PATH.
  const std::string wrapper = tool(temp / "repo" / "app" / "bin" / "npm");
  EXPECT_EQ(resolve("npm"), wrapper);
  const std::string venv = tool(temp / "repo" / ".venv" / "bin" / "python3");
  tool(temp / ".venv" / "bin" / "python3");  // above the folder that holds .git
  EXPECT_EQ(resolve("python3"), venv);
  const std::string fvm = tool(temp / "repo" / ".fvm" / "flutter_sdk" / "bin" / "flutter");
  EXPECT_EQ(resolve("flutter"), fvm);
  // For dart the binary inside the SDK's cache folder is expected, found through FLUTTER_ROOT; the
  // project folders hold no dart that could come first.
  const std::string dart = tool(temp / "sdk" / "bin" / "cache" / "dart-sdk" / "bin" / "dart");
  env.set("FLUTTER_ROOT", (temp / "sdk").string());
  EXPECT_EQ(resolve("dart"), dart);
}

TEST_F(ToolchainTest, PathsAndWellKnownFolders) {
  // A name with a slash is taken as a path, not searched for. Relative ones start at the project
  // folder, and the result is normalized: ../web/tools/run.sh leaves web, enters it again and must
  // equal the plain path.
  const std::string script = tool(temp / "repo" / "app" / "web" / "tools" / "run.sh");
  EXPECT_EQ(resolve(" ./tools/run.sh "), script);
  EXPECT_EQ(resolve("../web/tools/run.sh"), script);
  EXPECT_EQ(resolve("/usr/bin/env"), "/usr/bin/env");
  EXPECT_THAT([&] { resolve("./tools/none.sh"); }, ThrowsCode("host_toolchain_unavailable"));

  // The same name is added to ever stronger places, so each new file takes over from the one
  // before. A lookup that remembered its earlier answer would fail here.
  const std::string cached = tool(home + "/.cache/Trevix Rivu/toolchains/bin/trevix-test-tool");
  EXPECT_EQ(resolve("trevix-test-tool"), cached);
  const std::string local = tool(home + "/.local/bin/trevix-test-tool");
  EXPECT_EQ(resolve("trevix-test-tool"), local);
  const std::string onPath = tool(temp / "path-b" / "trevix-test-tool");
  EXPECT_EQ(resolve("trevix-test-tool"), onPath);
}

TEST_F(ToolchainTest, AMissingToolGivesTheFullSentence) {
  EXPECT_THAT(
      [&] { resolve("trevix-no-such-tool"); },
      ThrowsCode(
          "host_toolchain_unavailable",
          "Trevix Rivu could not find an executable "
          "trevix-no-such-tool for " +
              project +
              ". This is a host preparation failure, not an application source error. Reuse or "
              "install the required tool for this project, respecting its version requirements. "
              "A committed bin/trevix-no-such-tool wrapper must resolve a durable installation "
              "from every worktree, not only this ticket lane. The host also discovers tools in "
              "its cache toolchains/bin directory and the login shell PATH. Verify the actual "
              "command, then retry the saved candidate; missing tool lookups are not cached."));
  // A relative cache folder is reported as a bad setting under its own code, even though the tool
  // is missing as well.
  env.set("TREVIX_RIVU_CACHE_DIRECTORY", "relative");
  EXPECT_THAT([&] { resolve("trevix-no-such-tool"); }, ThrowsCode("invalid_absolute_path"));
}

TEST_F(ToolchainTest, TheLoginShellGivesItsLastUsableMarker) {
  const std::string found = tool(temp / "shell-only" / "trevix-test-tool");
  // The fake shell ignores the command it is given and prints four markers: one inside a line of
  // noise, the real path, a path that is not executable and an empty one. The last two come later
  // but cannot be used, so the real path is the answer. The shell also records arguments 1, 3 and
  // 4 and its working folder; argument 2 is the command that -c takes.
  const std::string shell = tool(temp / "fake-shell", true,
                                 "#!/bin/sh\n"
                                 "echo \"$1|$3|$4|$(pwd)\" > " +
                                     (temp / "shell-args").string() +
                                     "\n"
                                     "echo 'profile noise TREVIX_TOOL_PATH=/nope'\n"
                                     "printf '\\nTREVIX_TOOL_PATH=%s\\n' '" +
                                     found +
                                     "'\n"
                                     "printf 'TREVIX_TOOL_PATH=/not/executable\\n'\n"
                                     "printf 'TREVIX_TOOL_PATH=\\n'\n");
  env.set("SHELL", " " + shell + " ");
  EXPECT_EQ(resolve("trevix-test-tool"), found);
  EXPECT_EQ(test::readFile(temp / "shell-args"),
            "-ilc|trevix-tool-discovery|trevix-test-tool|" + project + "\n");

  // A real login shell: bash reads the profile of the temporary HOME.
  const std::string profiled = tool(temp / "profile-bin" / "trevix-profile-tool");
  // The profile puts its folder on PATH and also prints a greeting, so discovery has to find the
  // tool through the changed PATH and ignore the extra output.
  test::writeFile(fs::path(home) / ".bash_profile", "PATH=\"" + (temp / "profile-bin").string() +
                                                        ":$PATH\"\necho hello from profile\n");
  env.set("SHELL", "/bin/bash");
  EXPECT_EQ(resolve("trevix-profile-tool"), profiled);
}

TEST_F(ToolchainTest, DiscoveryStopsForItsOwner) {
  const std::string shell = tool(temp / "slow-shell", true, "#!/bin/sh\nexec sleep 30\n");
  env.set("SHELL", shell);
  // The owner is already complete when discovery begins. The manual clock never moves in this
  // test, so it is the owner and not the time limit that ends the wait for the sleeping shell.
  Completer<> owner;
  owner.complete();
  EXPECT_THAT([&] { resolve("trevix-test-tool", owner.future()); },
              test::ThrowsCode<PlatformStateError>(
                  ::testing::_, "Tool discovery stopped by its execution owner."));
}

TEST_F(ToolchainTest, AHangingProfileEndsDiscoveryAtItsBound) {
  tool(temp / "profile-bin" / "trevix-profile-tool");
  // The profile moves this file into place just before it sleeps, so once it exists the shell is
  // surely running and hanging. PATH is already extended by then: the tool could be found if
  // discovery waited long enough.
  const fs::path started = temp / "profile-started";
  test::writeFile(fs::path(home) / ".bash_profile", "PATH=\"" + (temp / "profile-bin").string() +
                                                        ":$PATH\"\necho $$ > " + started.string() +
                                                        ".tmp && mv " + started.string() + ".tmp " +
                                                        started.string() + "\nsleep 30\n");
  env.set("SHELL", "/bin/bash");
  test::PendingTask<std::string> pending(
      toolchain.resolve(std::nullopt, "trevix-profile-tool", project));
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(started); }));
  clock.advance(RivuHostToolchain::kDiscoveryTimeout - std::chrono::milliseconds(1));
  // The condition is never true, so this gives real time for a wrong early end to show itself. The
  // clock then stands one millisecond before the limit, and the next advance reaches it.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(pending.isDone());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_THAT([&] { pending.finish(); },
              test::ThrowsCode<RivuPlatformFoundationException>("host_toolchain_unavailable"));
}

TEST_F(ToolchainTest, CommandPathStartsWithTheToolsFolderOnce) {
  // The tool's folder comes first and is not repeated when PATH names it again. /usr/bin stays,
  // the relative entry is dropped, and the standard folders not yet present are added at the end.
  env.set("PATH", "/opt/homebrew/bin:/usr/bin:relative");
  const auto environment = toolchain.commandEnvironment("/opt/homebrew/bin/node");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment.at("PATH"),
            "/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
}

}  // namespace
}  // namespace trevix
