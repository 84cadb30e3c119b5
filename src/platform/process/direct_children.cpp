#include "platform/process/direct_children.h"

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace

std::vector<pid_t> directChildProcesses(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return children;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::ifstream file(entry.path() / "stat");
    if (!file) continue;  // gone meanwhile
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (parentOfStat(stat) == parent) children.push_back(pid);
  }
  return children;
}

void terminateDirectChildProcesses() {
  for (const pid_t child : directChildProcesses(::getpid())) ::kill(child, SIGTERM);
}

}  // namespace trevix
