#include "platform/process/direct_children.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace trevix {

namespace {

// The parent id in /proc/<pid>/stat: the second field after the command, which is in
// parentheses and may itself hold spaces and parentheses, so the last ")" ends it.
std::optional<pid_t> parentOfStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);  // "S ppid ..."
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc()) return std::nullopt;
  return parent;
}

// A small file read whole; nullopt when it cannot be opened or read. A process that ends between
// the open and the read makes the read fail (ESRCH), so no stream that throws on it is used here.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<pid_t> directChildProcessesIn(const std::filesystem::path& table, pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(table, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    pid_t pid = 0;
    const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
    const std::optional<std::string> stat = readWhole(entries->path() / "stat");
    if (!stat) continue;  // gone meanwhile
    if (parentOfStat(*stat) == parent) children.push_back(pid);
  }
  return children;
}

std::vector<pid_t> directChildProcesses(pid_t parent) {
  return directChildProcessesIn("/proc", parent);
}

void terminateDirectChildProcesses() {
  for (const pid_t child : directChildProcesses(::getpid())) ::kill(child, SIGTERM);
}

}  // namespace trevix
