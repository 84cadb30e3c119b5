#pragma once

// A user's own checkout attached to a managed object store, for the attached checkout tests: the
// checkout (optionally cloned from a loopback git daemon), the object store the host publishes
// from, a scratch clone that makes the published revisions, and a real command runner. Every git
// of the test (fixture and code under test) runs under a hostile global git configuration, so the
// code must not depend on the user's settings.

#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/scoped_environment.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trevix::test {

namespace fs = std::filesystem;

// An exit code of -1 means that git did not end normally, which no regular exit status can be
// confused with.
struct CheckoutGitOutcome {
  int exitCode = -1;
  std::string output;
  std::string error;
};

// Reports a failing git through the exit code, for tests that expect one; only a git that does not
// start or finish in time throws.
inline CheckoutGitOutcome runCheckoutGit(
    const fs::path& directory, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment = {}) {
  QProcess process;
  QStringList list{QStringLiteral("-C"), QString::fromStdString(directory.string())};
  for (const std::string& argument : arguments) list << QString::fromStdString(argument);
  // Starts from the environment of the test process, so the configuration variables set by the
  // fixture reach this git too. Entries passed by the caller replace inherited ones of the same
  // name.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [key, value] : environment) {
    env.insert(QString::fromStdString(key), QString::fromStdString(value));
  }
  process.setProcessEnvironment(env);
  process.start(QStringLiteral("/usr/bin/git"), list);
  // Also false when the program could not be started, so a missing git ends here as well.
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished(5000);
    throw std::runtime_error("git did not finish in time");
  }
  const QByteArray out = process.readAllStandardOutput();
  const QByteArray err = process.readAllStandardError();
  // The exit code means something only after a normal exit; after a crash it is replaced by -1.
  // Building the strings with an explicit size keeps any zero bytes in the output.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          std::string(out.constData(), static_cast<std::size_t>(out.size())),
          std::string(err.constData(), static_cast<std::size_t>(err.size()))};
}

// Strips the end only: "abc \n" becomes "abc", while leading blanks and trailing tabs stay.
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs git and fails loudly unless it exits 0; the trimmed standard output.
inline std::string checkoutGit(const fs::path& directory, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment = {}) {
  CheckoutGitOutcome outcome = runCheckoutGit(directory, arguments, environment);
  if (outcome.exitCode != 0) {
    // Each argument is added with a blank in front, so the text reads like the command line, for
    // example "git rev-parse HEAD failed:" and then git's own error output.
    std::string command;
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error("git" + command + " failed: " + outcome.error);
  }
  return trimmed(outcome.output);
}

// A free loopback port: bound, read and given back.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose; getsockname then writes the chosen port back into the same
  // structure.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The condition above is also true when no socket could be opened, and then there is nothing
    // to close.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tries a real connection and drops it at once. A refusal just means that nobody is listening yet,
// so it is an answer and not an error.
inline bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// `git daemon` serving the repositories under one folder on 127.0.0.1, stopped with the object.
class LoopbackGitDaemon {
 public:
  explicit LoopbackGitDaemon(const fs::path& base) : m_port(freeLoopbackPort()) {
    const QString root = QString::fromStdString(base.string());
    // --export-all serves repositories that lack git's export marker file, and receive-pack must
    // be enabled because the fixture pushes its first commit through the daemon. The folder is
    // given twice: as the base path that request paths are resolved against, and as the directory
    // that may be served.
    m_process.start(
        QStringLiteral("/usr/lib/git-core/git-daemon"),
        {QStringLiteral("--reuseaddr"), QStringLiteral("--listen=127.0.0.1"),
         QStringLiteral("--port=%1").arg(m_port), QStringLiteral("--export-all"),
         QStringLiteral("--enable=receive-pack"), QStringLiteral("--informative-errors"),
         QStringLiteral("--base-path=") + root, root});
    if (!m_process.waitForStarted(10000)) throw std::runtime_error("git daemon did not start");
    // Readiness poll with a bound; the daemon opens its socket shortly after it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acceptsConnections(m_port)) {
      if (std::chrono::steady_clock::now() > deadline || m_process.state() != QProcess::Running) {
        // The destructor does not run for an object whose constructor throws, so the daemon has to
        // be stopped here.
        stop();
        throw std::runtime_error("git daemon did not listen in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~LoopbackGitDaemon() { stop(); }
  LoopbackGitDaemon(const LoopbackGitDaemon&) = delete;
  LoopbackGitDaemon& operator=(const LoopbackGitDaemon&) = delete;

  // The repository is named relative to the served folder: "app.git" stands for the folder app.git
  // directly below it.
  std::string url(const std::string& repository) const {
    return "git://127.0.0.1:" + std::to_string(m_port) + "/" + repository;
  }

 private:
  // Does nothing if the process has already ended. Otherwise it asks politely, waits up to five
  // seconds and then kills, so that no daemon outlives its test.
  void stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  int m_port;
  QProcess m_process;
};

// Passes commands to a real runner, records the labels of those it ran and can fail like a crash:
// it throws instead of running the `crashAt`-th command whose label starts with `crashPrefix`, or,
// with `crashAfterRunning`, right after running it.
class RecordingRunner final : public RivuPlatformCommandRunner {
 public:
  explicit RecordingRunner(RivuPlatformCommandRunner& inner) : m_inner(inner) {}

  // Commands are counted from 1. With crashAt set to 2, the first matching command runs, the
  // second throws, and a third would run again because the count has moved past 2. A command
  // stopped before running is not added to labels.
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    if (command.label().rfind(crashPrefix, 0) == 0) {
      ++prefixed;
      if (crashAt && prefixed == *crashAt && !crashAfterRunning) {
        throw std::runtime_error("simulated crash");
      }
    }
    // Recorded before the command runs, so a command that fails in the real runner, or crashes
    // afterwards, still appears in the list.
    labels.push_back(command.label());
    if (before) before(command);
    // Decided before the co_await, because the command is moved away there and the counter may
    // have changed by the time this coroutine resumes.
    const bool crashes = crashAfterRunning && crashAt &&
                         command.label().rfind(crashPrefix, 0) == 0 && prefixed == *crashAt;
    RivuPlatformCommandResult result = co_await m_inner.run(std::move(command));
    if (crashes) throw std::runtime_error("simulated crash");
    co_return result;
  }

  int count(const std::string& label) const {
    int n = 0;
    for (const std::string& seen : labels) n += seen == label ? 1 : 0;
    return n;
  }

  std::vector<std::string> labels;
  // An empty prefix matches every label, which makes crashAt count all commands.
  std::string crashPrefix = "repository-attached-recovery-";
  std::optional<int> crashAt;
  bool crashAfterRunning = false;
  // Not reset after a crash. A test that wants a second crash with the same runner has to set it
  // back to 0 or raise crashAt.
  int prefixed = 0;
  std::function<void(const RivuPlatformCommand&)> before;

 private:
  // Held by reference, so the real runner must outlive this object.
  RivuPlatformCommandRunner& m_inner;
};

// The conflict resolver of a run, played by the test.
struct ResolverStandIn {
  // LeaveMarkers returns normally without touching the files, like a resolver that claims to be
  // done while the conflicts are still there; Throw fails instead.
  enum class Mode { Resolve, LeaveMarkers, Throw };
  struct Call {
    std::string directory;
    std::vector<std::string> paths;
    std::string stage;
  };

  Mode mode = Mode::Resolve;
  std::map<std::string, std::string> resolutions;  // path -> content; default "resolved\n"
  std::vector<Call> calls;

  PublicationConflictResolver callback() {
    return [this](std::string directory, std::vector<std::string> paths,
                  std::string stage) -> QCoro::Task<void> {
      return resolve(this, std::move(directory), std::move(paths), std::move(stage));
    };
  }

 private:
  static QCoro::Task<void> resolve(ResolverStandIn* self, std::string directory,
                                   std::vector<std::string> paths, std::string stage) {
    // Recorded before the mode is looked at, so calls that go on to throw are counted too.
    self->calls.push_back({directory, paths, stage});
    if (self->mode == Mode::Throw) {
      throw RivuPlatformFoundationException("attached_main_sync_conflict_recovery_pending",
                                            "The worker has not resolved the conflicts yet.");
    }
    if (self->mode == Mode::Resolve) {
      for (const std::string& path : paths) {
        const auto found = self->resolutions.find(path);
        writeFile(fs::path(directory) / path,
                  found == self->resolutions.end() ? "resolved\n" : found->second);
      }
    }
    // Does no work, but makes this function a coroutine. Without it there would be no task to
    // return, and the exception above would leave the call directly instead of being kept in the
    // task.
    co_return;
  }
};

class AttachedCheckoutFixture {
 public:
  struct Options {
    bool withDaemon = false;
    // A copy of another fixture's folders as they stand (without its daemon): cheap repeats of
    // one prepared state.
    const AttachedCheckoutFixture* copyOf = nullptr;
  };

  // Delegates instead of using a default argument, since the member initialisers of a nested class
  // cannot be used there before the enclosing class is complete.
  AttachedCheckoutFixture() : AttachedCheckoutFixture(Options{}) {}
  explicit AttachedCheckoutFixture(Options options)
      : runner(clock, processTable),
        checkout(temp / "home" / "projects" / "app"),
        scratch(temp / "scratch"),
        descriptor(makeDescriptor()) {
    const fs::path config = temp / "home" / ".gitconfig";
    // Folder names below the temporary root are the same in each fixture, so copied files land
    // where this object's own paths expect them. Commit ids do not change in a copy, so base can
    // be taken over. The early return leaves daemon empty.
    if (options.copyOf) {
      fs::copy(options.copyOf->temp.path(), temp.path(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      environment.set("GIT_CONFIG_GLOBAL", config.string());
      environment.set("GIT_CONFIG_NOSYSTEM", "1");
      base = options.copyOf->base;
      return;
    }
    // Settings a user may well have; none may leak into what the host writes.
    writeFile(config,
              "[user]\n\tname = Checkout User\n\temail = user@example.com\n"
              "[color]\n\tui = always\n"
              "[diff]\n\tnoprefix = true\n\trelative = true\n\tmnemonicPrefix = true\n"
              "\texternal = /bin/false\n\tsubmodule = log\n"
              "[apply]\n\twhitespace = error\n"
              "[merge]\n\tconflictStyle = diff3\n"
              "[init]\n\tdefaultBranch = trunk\n");
    // Must come before the first git call, since the commits take their author from this file. The
    // settings do change results: diff.noprefix drops the a/ and b/ that git apply strips by
    // default, diff.external replaces git's own diff with a program that fails, and color.ui puts
    // escape codes even into piped output.
    environment.set("GIT_CONFIG_GLOBAL", config.string());
    environment.set("GIT_CONFIG_NOSYSTEM", "1");

    fs::create_directories(checkout);
    // With the daemon, the checkout is a real clone and has an origin remote to fetch from and
    // push to. Without it, the checkout is initialised in place and has no remote.
    if (options.withDaemon) {
      const fs::path served = temp / "served";
      fs::create_directories(served);
      checkoutGit(served, {"init", "-q", "--bare", "-b", "main", "app.git"});
      daemon = std::make_unique<LoopbackGitDaemon>(served);
      const fs::path seed = temp / "seed";
      fs::create_directories(seed);
      checkoutGit(seed, {"init", "-q", "-b", "main"});
      writeBase(seed);
      checkoutGit(seed, {"push", "-q", daemon->url("app.git"), "main"});
      checkoutGit(temp.path(), {"clone", "-q", daemon->url("app.git"), checkout.string()});
    } else {
      // The branch is named explicitly because the configuration above would otherwise call it
      // trunk.
      checkoutGit(checkout, {"init", "-q", "-b", "main"});
      writeBase(checkout);
    }
    base = checkoutGit(checkout, {"rev-parse", "HEAD"});
    fs::create_directories(fs::path(descriptor.objectStoreDirectory()).parent_path());
    checkoutGit(temp.path(),
        {"clone", "-q", "--bare", checkout.string(), descriptor.objectStoreDirectory()});
    // Puts the managed main line on the same commit as the checkout, so a new fixture starts with
    // nothing to synchronise.
    checkoutGit(descriptor.objectStoreDirectory(),
        {"update-ref", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef),
         base});
    checkoutGit(temp.path(), {"clone", "-q", descriptor.objectStoreDirectory(), scratch.string()});
    // Starts the branch work at the base commit; publish() adds to it, so repeated calls form a
    // chain of commits.
    checkoutGit(scratch, {"checkout", "-q", "-B", "work", base});
  }

  // Commits `files` (content, or absent to delete) on top of the scratch clone's head and
  // publishes it as the managed main line; returns its id.
  std::string publish(const std::map<std::string, std::optional<std::string>>& files,
                      const std::string& message = "published work") {
    for (const auto& [path, content] : files) {
      // An absent value deletes the path, while an empty string is still content and writes an
      // empty file.
      if (content) {
        writeFile(scratch / path, *content);
        // Without -f, git would refuse paths that the base .gitignore excludes, such as build/out
        // or run.log.
        checkoutGit(scratch, {"add", "-f", "--", path});
      } else {
        checkoutGit(scratch, {"rm", "-q", "--", path});
      }
    }
    // Fails, and so throws, if the files leave the tree as it was, because git does not make an
    // empty commit by default.
    checkoutGit(scratch, {"commit", "-q", "-m", message});
    const std::string id = checkoutGit(scratch, {"rev-parse", "HEAD"});
    // Names the store by its path and not as origin: in a copied fixture, origin still points into
    // the folders of the fixture it was copied from. The force flag lets a test publish a history
    // that does not descend from the last one.
    checkoutGit(scratch,
        {"push", "-q", "-f", descriptor.objectStoreDirectory(),
         "HEAD:" + std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
    return id;
  }

  std::string head(const fs::path& worktree) const {
    return checkoutGit(worktree, {"rev-parse", "HEAD"});
  }
  // Reads the staged version of the path, untrimmed. A path that is missing from the index or has
  // unresolved conflicts gives an empty string and no exception, which looks the same as an empty
  // staged file.
  std::string indexFile(const fs::path& worktree, const std::string& path) const {
    return runCheckoutGit(worktree, {"show", ":" + path}).output;
  }
  std::string recoveryBase() const {
    return descriptor.repositoryRootDirectory() + "/attached-main-recovery";
  }

  // The order of these members matters. The runner needs the clock and the process table, and
  // makeDescriptor() reads temp and checkout, so those come first. Destruction runs backwards: the
  // daemon is stopped before the temporary folder goes, and the environment object is the last to
  // be destroyed.
  ScopedEnvironment environment;
  TempDir temp;
  ManualClock clock;
  PsProcessTable processTable{clock};
  RivuProcessCommandRunner runner;
  fs::path checkout;
  fs::path scratch;
  RivuRepositoryMaterializationDescriptor descriptor;
  std::unique_ptr<LoopbackGitDaemon> daemon;
  std::string base;

 private:
  static void writeBase(const fs::path& repository) {
    writeFile(repository / "a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    writeFile(repository / "b.txt", "b\n");
    writeFile(repository / "c.txt", "c\n");
    writeFile(repository / ".gitignore", "build/\n*.log\n");
    checkoutGit(repository, {"add", "-A"});
    checkoutGit(repository, {"commit", "-q", "-m", "base"});
  }

  // Runs while the members are still being initialised and may use only temp and checkout. All
  // paths lie below the temporary root, so the object store moves along when a fixture is copied.
  RivuRepositoryMaterializationDescriptor makeDescriptor() const {
    const std::string root = (temp / "support" / "workspaces" / "w").string();
    RivuWorkspaceRootDescriptor workspace({
        .workspaceId = "w",
        .rootDirectory = root,
        .sourceRootDirectory = root + "/source",
        .repositoriesDirectory = root + "/source/repositories",
        .workspaceCacheDirectory = (temp / "cache" / "w").string(),
        .workspaceTemporaryDirectory = (temp / "tmp" / "w").string(),
    });
    return RivuRepositoryMaterializationDescriptor::create("main", checkout.string(), "repo", true,
                                                           workspace);
  }
};

}  // namespace trevix::test
