// Host source work: one page of a 10,000-entry folder as the folder worker answers it, and the
// attachment registry's listing of 200 linked checkouts (each verified with git).

#include "base/clock.h"
#include "base/value.h"
#include "gateway/source/rivu_host_folder_listing.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderEntries = 10'000;
constexpr int kAttachments = 200;

// Clears what an interrupted run may have left under the same name, so the caller starts with an
// empty folder.
fs::path benchFolder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("trevix-source-bench-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Runs a task to its end from plain synchronous code by turning a local event loop. The optional
// holds the result, so T needs no default constructor.
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> result;
  bool done = false;
  QEventLoop loop;
  // Captures by reference, which holds because this function returns only after the coroutine has
  // set `done`.
  auto drive = [&]() -> QCoro::Task<void> {
    result.emplace(co_await std::move(task));
    done = true;
    loop.quit();
  };
  auto driver = drive();
  // A task that finishes without suspending has already called quit, which has no effect on a loop
  // not yet running; entering exec then would block forever.
  if (!done) loop.exec();
  return std::move(*result);
}

// 9,000 folders (a tenth of them hidden), 1,000 plain files.
void BM_HostFolderListing(benchmark::State& state) {
  const fs::path folder = benchFolder("listing");
  for (int i = 0; i < kFolderEntries; ++i) {
    // The last digit decides: 20 becomes the hidden folder .entry-20, 25 the file entry-25 and 27
    // the folder entry-27.
    const std::string name = (i % 10 == 0 ? "." : "") + std::string("entry-") + std::to_string(i);
    if (i % 10 == 5) {
      std::ofstream(folder / name) << "file\n";
    } else {
      fs::create_directory(folder / name);
    }
  }
  // Argument 0 asks for the page without a starting name, argument 1 for the page after
  // "entry-5000".
  const std::optional<std::string> after =
      state.range(0) == 0 ? std::nullopt : std::optional<std::string>("entry-5000");
  for (auto _ : state) {
    benchmark::DoNotOptimize(RivuHostFolderListing::listDirectory(folder.string(), after));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_HostFolderListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Blocks until git ends or 60 seconds pass, so the setup needs no event loop.
void git(const fs::path& folder, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(QString::fromStdString(folder.string()));
  process.start(QStringLiteral("/usr/bin/git"), arguments);
  process.waitForFinished(60'000);
}

void BM_RegistryListing(benchmark::State& state) {
  // The two variables below are set before the runner and the registry exist, so paths taken from
  // them lie under this temporary root, and git reads no personal configuration from the real
  // home.
  const fs::path root = benchFolder("registry");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (root / "support").c_str(), 1);
  ManualClock clock;
  PsProcessTable processTable(clock);
  auto runner = std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  RivuRepositoryAttachmentsImpl registry(runner);
  for (int i = 0; i < kAttachments; ++i) {
    const fs::path checkout = root / ("checkout-" + std::to_string(i));
    fs::create_directories(checkout);
    git(checkout, {QStringLiteral("init"), QStringLiteral("--quiet")});
    // Resolves symbolic links, as the temporary directory may itself be one; the folder must exist
    // by now. The attachment's path and its storage key both come from this one form.
    const std::string path = fs::canonical(checkout).string();
    const RivuLocalRepositoryAttachment attachment{
        .organizationId = "org-" + std::to_string(i % 4),
        .repositoryId = "repo-" + std::to_string(i),
        .repositoryName = checkout.filename().string(),
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
    };
    // One folder per organization, one file per repository: checkout 5 goes to org-1/repo-5.json,
    // and each of the four organizations gets 50.
    const fs::path file = registry.registryDirectory() / attachment.organizationId /
                          (attachment.repositoryId + ".json");
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // listing reads it.
    std::ofstream(file) << attachment.toMap().dump(2);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(await(registry.listAttachments()));
  }
  fs::remove_all(root);
}
// A fixed count keeps the library from calling the function again to find one, which would repeat
// the 200 git inits.
BENCHMARK(BM_RegistryListing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace trevix
