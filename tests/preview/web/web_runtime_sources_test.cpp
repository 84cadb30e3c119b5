// A web preview's sources in real git repositories: the exact snapshot of one revision and its
// update to the next through rsync, which keeps the build folders; the main checkout's build
// folders moved aside behind links git ignores, twice the same; the generated inputs put back;
// and hung copies that their limit, or a stop of the preview, ends.

#include "base/async/cancellation.h"
#include "base/files.h"
#include "base/text.h"
#include "preview/web/web_runtime_commands.h"
#include "preview/web/web_runtime_main_source.h"
#include "preview/web/web_runtime_source_snapshot.h"
#include "support/error_matchers.h"
#include "preview/web/web_runtime_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace trevix {
namespace web_runtime_sources_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::git;
using test::readFile;
using test::ThrowsCode;
using test::writeFile;

class WebRuntimeSourcesTest : public test::WebRuntimeTest {
 protected:
  // The task is moved in and driven to its end before this returns, so a test can read the files
  // it wrote on the next line. An error in the task comes out here as an exception.
  template <typename T>
  T run(QCoro::Task<T> task) {
    return test::runTask(std::move(task));
  }

  fs::path runtime() const { return temp / "runtime"; }

  // The context carries the revision that was checked out when it was made, so a test commits
  // first and calls this afterwards. The source directory is replaced by the caller's, which lets
  // a test name a subfolder, the repository's top or a folder outside the repository.
  RuntimeAdapterContext snapshotContext(const std::string& sourceDirectory) const {
    RuntimeAdapterContext snapshot = context(surface("web", Value::object()), false);
    snapshot.sourceDirectory = sourceDirectory;
    return snapshot;
  }

  // Declared before the two members below because members are initialised in order of declaration,
  // and both are built from it.
  WebRuntimeCommands commands{*runner, WebRuntimeTools::host()};
  WebRuntimeSourceSnapshot snapshot{commands, clock};
  WebRuntimeMainSource mainSource{commands};
};

TEST_F(WebRuntimeSourcesTest, ASnapshotOfOneRevisionThenAnUpdateThroughRsyncThatKeepsBuildFolders) {
  writeFile(project / "apps" / "web" / "index.html", "first");
  writeFile(project / "apps" / "web" / "kept.txt", "unchanged");
  writeFile(project / "apps" / "web" / "gone.txt", "removed later");
  commitAll("first");
  fs::create_directories(runtime());
  RuntimeAdapterContext first = snapshotContext((project / "apps" / "web").string());
  // Capitals pass the format check and reach git and the marker as they are.
  const std::string upper = text::toUpper(first.instance.sourceRevision);
  // Git reads hexadecimal in either case, so the snapshot succeeds. The marker is later compared
  // with these capitals, which would fail if the revision were lowered on the way.
  first.instance.sourceRevision = upper;
  run(snapshot.prepare(first, std::nullopt));
  const fs::path source = runtime() / "source";
  EXPECT_EQ(readFile(source / "apps" / "web" / "index.html"), "first");
  EXPECT_EQ(readFile(runtime() / ".trevix-code-source-revision"), upper + "\n");
  // The expected path is made canonical because the returned one has its links resolved; without
  // that the two would differ wherever the temporary folder is itself reached through a link.
  EXPECT_EQ(run(snapshot.projectDirectory(first, std::nullopt)),
            fs::canonical(source / "apps" / "web").string());

  // Build outputs of the run, and a file whose content does not change.
  writeFile(source / "apps" / "web" / "node_modules" / "dep" / "index.js", "dependency");
  writeFile(source / "apps" / "web" / "build" / "app.js", "built");
  // Taken after the first snapshot; finding the same time after the update shows that the
  // unchanged file was not written again.
  const auto keptTime = fs::last_write_time(source / "apps" / "web" / "kept.txt");
  writeFile(project / "apps" / "web" / "index.html", "second");
  fs::remove(project / "apps" / "web" / "gone.txt");
  commitAll("second");
  const RuntimeAdapterContext second = snapshotContext((project / "apps" / "web").string());
  run(snapshot.prepare(second, std::nullopt));
  EXPECT_EQ(readFile(source / "apps" / "web" / "index.html"), "second");
  // The update deletes what the new revision no longer has. The build outputs checked next are
  // missing from that revision too, so the deletion must spare their folders by name.
  EXPECT_FALSE(fs::exists(source / "apps" / "web" / "gone.txt"));
  EXPECT_EQ(readFile(source / "apps" / "web" / "node_modules" / "dep" / "index.js"), "dependency");
  EXPECT_EQ(readFile(source / "apps" / "web" / "build" / "app.js"), "built");
  EXPECT_EQ(fs::last_write_time(source / "apps" / "web" / "kept.txt"), keptTime);
  EXPECT_EQ(readFile(runtime() / ".trevix-code-source-revision"),
            second.instance.sourceRevision + "\n");
  // The new revision is laid out in a staging folder before it reaches the source folder; none may
  // be left once the update has ended.
  for (const auto& entry : fs::directory_iterator(runtime())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("source-staging-"));
  }

  // A current marker: nothing is extracted or synchronised (neither tool could run).
  WebRuntimeTools missing = WebRuntimeTools::host();
  // Both paths lead to nothing, so an attempt to extract or synchronise would fail. Git stays the
  // host's, as the preparation may still question the repository.
  missing.tar = (temp / "no-tar").string();
  missing.rsync = (temp / "no-rsync").string();
  const WebRuntimeCommands broken(*runner, missing);
  const WebRuntimeSourceSnapshot current(broken, clock);
  EXPECT_NO_THROW(run(current.prepare(second, std::nullopt)));

  RuntimeAdapterContext invalid = second;
  // A branch name is refused by the format check even though git could resolve it: a snapshot is
  // tied to one commit, and a branch can move.
  invalid.instance.sourceRevision = "main";
  EXPECT_THAT(snapshot.prepare(invalid, std::nullopt),
              test::FailsWithCode("web_source_revision_invalid",
                                  "The web Preview source revision is invalid."));
  // The temporary folder lies outside the repository made by the fixture, so git finds no worktree
  // there.
  EXPECT_THAT(snapshot.prepare(snapshotContext(temp.path().string()), std::nullopt),
              test::FailsWithCode("web_source_repository_unavailable",
                                  "The web Preview source is not inside a Git worktree."));
}

TEST_F(WebRuntimeSourcesTest, TheMainCheckoutsBuildFoldersMoveAsideTheSameWayTwice) {
  const fs::path root = project / "apps" / "my app";
  writeFile(project / ".dart_tool" / "tracked.json", "{}");
  writeFile(root / "index.html", "page");
  // A .gitignore outranks .git/info/exclude, so this negation keeps the project's build folder
  // visible to git whatever is added to the exclude file. A link put there would show up as an
  // untracked file.
  writeFile(root / ".gitignore", "!build/\n");
  commitAll("tracked");
  // The forced add tracks the file even where an ignore rule covers its folder. Moving a tracked
  // folder aside would look to git like a deletion.
  git(project, {"add", "-f", ".dart_tool/tracked.json"});
  const std::string revision = commitAll("tracked tool folder");
  // These three are written after the last commit, so git does not track them; the first two may
  // be moved, the third is held by the negation above.
  writeFile(project / "build" / "out.js", "top-level build");
  writeFile(root / "node_modules" / "dep.js", "dependency");
  writeFile(root / "build" / "not-ignored.txt", "stays");

  RivuPreviewSurface app = surface("web", Value::object());
  // The space in the path checks that the exclude pattern is escaped and that the cache keeps the
  // plain name.
  app.rootPath = "apps/my app";
  const RuntimeAdapterContext main = context(app, true);
  run(mainSource.prepare(main, std::nullopt));
  const fs::path excludeFile = project / ".git" / "info" / "exclude";
  const std::string excluded = readFile(excludeFile);
  // The line breaks on both sides make this match a whole line. The pattern has no slash at its
  // end because such a pattern matches folders alone, and git does not count a link as a folder.
  EXPECT_THAT(excluded, ::testing::HasSubstr("\n/build\n"));
  EXPECT_THAT(excluded, ::testing::HasSubstr("\n/node_modules\n"));
  // In an ignore pattern a backslash before a space stands for the plain space, so this line
  // matches the folder "my app".
  EXPECT_THAT(excluded, ::testing::HasSubstr("\n/apps/my\\ app/node_modules\n"));
  EXPECT_THAT(excluded, ::testing::Not(::testing::HasSubstr("\n/.dart_tool\n")));
  EXPECT_THAT(excluded, ::testing::Not(::testing::HasSubstr("app/build")));
  // Tracked, or not ignored: left where they are.
  EXPECT_EQ(entryKind(project / ".dart_tool"), EntryKind::Folder);
  EXPECT_EQ(entryKind(root / "build"), EntryKind::Folder);
  // The cache has two trees: "repository" holds folders from the top of the checkout, "projects"
  // holds those of a project under its root path. Here that gives repository/build and
  // projects/apps/my app/node_modules.
  const fs::path cache = runtime() / "build-cache";
  EXPECT_EQ(entryKind(project / "build"), EntryKind::Link);
  EXPECT_EQ(readFile(cache / "repository" / "build" / "out.js"), "top-level build");
  EXPECT_EQ(entryKind(root / "node_modules"), EntryKind::Link);
  EXPECT_EQ(readFile(cache / "projects" / "apps" / "my app" / "node_modules" / "dep.js"),
            "dependency");
  EXPECT_EQ(readFile(root / "node_modules" / "dep.js"), "dependency");
  // The negated build folder is the sole entry, so git sees neither the links nor a changed
  // tracked file. Git itself adds the quotes, because of the space.
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "?? \"apps/my app/build/\"");

  // The second run meets links where it met folders before. It must add no line to the exclude
  // file and must not move a link into the cache, which would make it point at itself.
  run(mainSource.prepare(main, std::nullopt));
  EXPECT_EQ(readFile(excludeFile), excluded);
  EXPECT_EQ(fs::read_symlink(project / "build"), cache / "repository" / "build");

  // A checkout at another revision is refused before anything is touched.
  RuntimeAdapterContext stale = main;
  // Forty hexadecimal digits have the form of a full revision, so the refusal comes from the
  // comparison with the checkout and not from a format check.
  stale.instance.sourceRevision = std::string(40, 'a');
  EXPECT_THAT(mainSource.prepare(stale, std::nullopt),
              test::FailsWithCode("main_preview_revision_mismatch",
                                  "Preview requires the verified integrated main checkout."));
  EXPECT_EQ(readFile(excludeFile), excluded);
  EXPECT_EQ(revision, main.instance.sourceRevision);
}

TEST_F(WebRuntimeSourcesTest, ACheckoutFolderBesideItsCacheStaysWithoutALink) {
  writeFile(project / "index.html", "page");
  commitAll("page");
  writeFile(project / "node_modules" / "a.js", "checkout");
  // Made before the preparation, so the place the checkout's folder would move to is already
  // taken. The two folders are neither merged nor swapped, as either could lose files.
  writeFile(runtime() / "build-cache" / "repository" / "node_modules" / "b.js", "cache");
  run(mainSource.prepare(context(surface("web", Value::object()), true), std::nullopt));
  EXPECT_EQ(entryKind(project / "node_modules"), EntryKind::Folder);
  EXPECT_EQ(readFile(project / "node_modules" / "a.js"), "checkout");
  EXPECT_FALSE(fs::exists(project / "node_modules" / "b.js"));
}

TEST_F(WebRuntimeSourcesTest, GeneratedInputsAreSavedAndWrittenBackOnlyWhereTheyChanged) {
  writeFile(project / "pubspec.lock", "locked\n");
  writeFile(project / "analysis_options.yaml", "rules\n");
  writeFile(project / "linux" / "flutter" / "generated_plugins.cmake", "plugins\n");
  commitAll("inputs");
  // Written after the commit and so untracked: it is missing from the saved inputs below, and the
  // restoring leaves it alone.
  writeFile(project / "windows" / "flutter" / "generated_plugins.cmake", "untracked\n");
  const WebGeneratedInputs inputs =
      run(mainSource.generatedInputs(context(surface("flutterWeb", Value::object())), std::nullopt));
  const std::string base = project.string();
  EXPECT_EQ(inputs, (WebGeneratedInputs{{base + "/analysis_options.yaml", "rules\n"},
                                        {base + "/linux/flutter/generated_plugins.cmake", "plugins\n"},
                                        {base + "/pubspec.lock", "locked\n"}}));
  writeFile(project / "pubspec.lock", "rewritten by the tool\n");
  // The whole folder goes, not just the file, so restoring has to create the parent folders again.
  fs::remove_all(project / "linux");
  // Read before the restoring; the same time afterwards proves that a file whose content still
  // matches is skipped, which spares file watchers and builds a false change.
  const auto untouched = fs::last_write_time(project / "analysis_options.yaml");
  WebRuntimeMainSource::restoreGeneratedInputs(inputs);
  EXPECT_EQ(readFile(project / "pubspec.lock"), "locked\n");
  EXPECT_EQ(readFile(project / "linux" / "flutter" / "generated_plugins.cmake"), "plugins\n");
  EXPECT_EQ(fs::last_write_time(project / "analysis_options.yaml"), untouched);
  EXPECT_EQ(readFile(project / "windows" / "flutter" / "generated_plugins.cmake"), "untracked\n");
}

TEST_F(WebRuntimeSourcesTest, AHungCopyEndsAtItsLimitWithTermThenKill) {
  // A stand-in that never ends and survives SIGTERM: only the kill after the grace ends it.
  const fs::path hung = temp / "hung";
  // An ignored signal stays ignored in the commands a shell starts, so the sleeps survive SIGTERM
  // as well. Each is short, so little outlives the shell once it is killed.
  test::writeExecutable(hung, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  writeFile(project / "index.html", "first");
  commitAll("first");
  fs::create_directories(runtime());
  // This first snapshot, made with the real tools, leaves a source folder and a marker. The next
  // commit makes the marker stale, so each row below has to pass through git, tar and rsync in
  // turn.
  run(snapshot.prepare(snapshotContext(project.string()), std::nullopt));
  writeFile(project / "index.html", "second");
  commitAll("second");

  // Each row swaps one tool through its member pointer and names the limit that ends it and the
  // error that follows. A hung tar is reported as git archive, since the two run as one transfer.
  const struct {
    const char* name;
    std::string WebRuntimeTools::*tool;
    Duration limit;
    const char* code;
    std::string message;
  } rows[] = {
      {"git", &WebRuntimeTools::git, WebRuntimeCommands::kInspectionLimit,
       "web_source_repository_unavailable", "The web Preview source is not inside a Git worktree."},
      {"tar", &WebRuntimeTools::tar, WebRuntimeCommands::kTransferLimit,
       "web_source_snapshot_failed",
       "The exact web Preview source could not be materialized: git archive did not finish "
       "within 1800 seconds."},
      {"rsync", &WebRuntimeTools::rsync, WebRuntimeCommands::kTransferLimit,
       "web_source_snapshot_sync_failed",
       "The web Preview source snapshot could not be updated: rsync did not finish within 1800 "
       "seconds."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WebRuntimeTools tools = WebRuntimeTools::host();
    tools.*row.tool = hung.string();
    const WebRuntimeCommands stuck(*runner, tools);
    const WebRuntimeSourceSnapshot stuckSnapshot(stuck, clock);
    const Future<void> pending =
        test::started(stuckSnapshot.prepare(snapshotContext(project.string()), std::nullopt));
    // The condition is never true, so this runs the event loop for the full 200 ms of real time
    // and the process can start. The limit itself runs on the virtual clock.
    test::spinUntil([] { return false; }, 200ms);
    EXPECT_FALSE(pending.isDone());
    clock.advance(row.limit);
    test::spinUntil([] { return false; }, 200ms);
    EXPECT_FALSE(pending.isDone());  // SIGTERM did not end it
    // Moving the virtual clock past the grace brings the kill; the preparation then fails with the
    // row's error.
    EXPECT_THAT([&] { test::runAcrossPauses(clock, pending, 1s); },
                ThrowsCode(row.code, row.message));
    // A failed update leaves the earlier snapshot readable, which also gives the next row the same
    // starting point.
    EXPECT_EQ(readFile(runtime() / "source" / "index.html"), "first");
  }
}

TEST_F(WebRuntimeSourcesTest, StoppingThePreviewEndsItsHungPreparation) {
  const fs::path hung = temp / "hung";
  test::writeExecutable(hung, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  addDevServer();
  commitAll("first");
  WebRuntimeServices stuck = services();
  stuck.tools.rsync = hung.string();
  const auto web = IoWebRuntimeAdapter::create("web", stuck);
  drive(web->prepare(context(surface("web", devServerConfiguration()), false)));
  writeFile(project / "index.html", "second");
  commitAll("second");
  const RuntimeAdapterContext next = context(surface("web", devServerConfiguration()), false);
  const Future<void> preparing = test::started(web->prepare(next));
  test::spinUntil([] { return false; }, 300ms);
  EXPECT_FALSE(preparing.isDone());
  // The clock has not been moved to the transfer limit, so it is the stop that ends the copy. The
  // error is therefore "cancelled" and not the failed synchronisation.
  drive(web->stop(RuntimeHandle{.instanceId = next.instance.id}));
  EXPECT_THAT([&] { test::runAcrossPauses(clock, preparing); }, ThrowsCode("cancelled"));
}

}  // namespace web_runtime_sources_test
}  // namespace trevix
