#pragma once

// Looks at processes the tests started, through kill(2) and /proc.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace trevix::test {

// The state letter of a /proc/<pid>/stat line ('\0' when it cannot be read). The name in
// parentheses may hold spaces and parentheses itself, so the state follows the last ')'.
inline char processStateOf(std::string_view statLine) {
  const std::size_t close = statLine.rfind(')');
  if (close == std::string_view::npos || close + 2 >= statLine.size()) return '\0';
  return statLine[close + 2];
}

inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return processStateOf(line);
}

// Ended, though maybe not yet collected: a zombie stays one under an init that does not reap.
inline bool isZombie(pid_t pid) {
  return processState(pid) == 'Z';
}

// Whether a process the test started has ended. Once true it stays true: while its parent
// collects it, the process is still signalable but already "X" (dead) or without a /proc entry.
// A process id of zero or less (a file read too early) is never gone, so it cannot pass.
inline bool isGone(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return true;
  const char state = processState(pid);
  return state == '\0' || state == 'Z' || state == 'X' || state == 'x';
}

inline pid_t readPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace trevix::test
