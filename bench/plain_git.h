/*
 * Starts a program directly with posix_spawn, collects both of its outputs and returns the
 * standard output or throws. A runner fixes the child environment when it is constructed and
 * reuses it for each start, so results do not depend on the caller's locale or git identity. A
 * call goes from argument and input setup through spawning and reading to the wait for the exit
 * status. The git helper is the same path with a fixed executable. A runner also counts its
 * starts, which lets a benchmark report processes beside time.
 */
#pragma once

// Programs run as a shell runs them, for the plain side that a benchmark sets beside ours:
// posix_spawn, both outputs read to their end, then the exit status; git with a fixed locale and
// identity and no system configuration.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace trevix::bench {

class PlainRunner {
 public:
  PlainRunner() : m_environment(fixedEnvironment()) {}

  // The program's standard output without its final line feeds; throws when it does not start or
  // exits with anything but 0. Input, when given, comes from a file beside `directory`'s contents.
  std::string run(const std::string& executable, const std::filesystem::path& directory,
                  const std::vector<std::string>& arguments, const std::string& input = {}) {
    // Counted before the spawn, so an attempt that fails is included.
    ++processes;
    std::vector<char*> envp;
    for (std::string& entry : m_environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // All strings are in place before pointers into them are taken. Adding one later could
    // reallocate the vector and leave argv pointing at freed memory.
    std::vector<std::string> argvStorage{executable};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argvStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::filesystem::path inputFile;
    if (!input.empty()) {
      // A file as standard input means that nothing has to be written while the outputs are read.
      // The stream is a temporary, so the data is flushed and closed before the child starts.
      // While it runs, the child can see this file in its directory.
      inputFile = directory / ".bench-input";
      std::ofstream(inputFile, std::ios::binary | std::ios::trunc) << input;
    }
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by dup2
    // below do not inherit the flag and stay open as its outputs.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. Opening the input before the change of
    // directory lets a relative `directory` resolve from the caller's position.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                     input.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    // PATH is not searched: "git" becomes "/usr/bin/git", and a name starting with a slash is used
    // as given.
    const std::string path = executable.starts_with("/") ? executable : "/usr/bin/" + executable;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next. If they stayed open, the reads below would never
    // see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::string output;
    std::string error;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output, &error};
    // When the spawn failed there is nothing to read, so the loop is skipped, as is the wait for a
    // child.
    int open = spawned == 0 ? 2 : 0;
    char buffer[65536];
    // Both pipes are read as data arrives. Reading one to its end first could hang, with the child
    // blocked on the other once that pipe is full.
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        // poll ignores negative descriptors, so a finished pipe drops out. Any event leads to a
        // read, because a hang-up may come without POLLIN and shows its end as a read of zero.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    if (spawned == 0) {
      // Repeated when a signal interrupts it, so the child is reaped and its status is valid for
      // the check below.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!inputFile.empty()) std::filesystem::remove(inputFile);
    // A child ended by a signal has no exit code and counts as a failure too.
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string command = executable;
      for (const std::string& argument : arguments) command += " " + argument;
      throw std::runtime_error(command + " failed: " + error);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  std::string git(const std::filesystem::path& directory,
                  const std::vector<std::string>& arguments, const std::string& input = {}) {
    return run("/usr/bin/git", directory, arguments, input);
  }

  int processes = 0;  // programs started, the set-ups' included

 private:
  static std::vector<std::string> fixedEnvironment() {
    const std::pair<const char*, const char*> fixed[] = {
        {"LC_ALL", "C"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Bench"},
        {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
        {"GIT_COMMITTER_NAME", "Bench"},
        {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      // Inherited entries with a fixed name are left out, since with two entries of the same name
      // it would depend on the program which one it sees. An entry without "=" is compared whole.
      if (std::none_of(std::begin(fixed), std::end(fixed),
                       [name](const auto& pair) { return name == pair.first; })) {
        environment.emplace_back(text);
      }
    }
    for (const auto& [key, value] : fixed) environment.push_back(std::string(key) + "=" + value);
    return environment;
  }

  std::vector<std::string> m_environment;
};

}  // namespace trevix::bench
