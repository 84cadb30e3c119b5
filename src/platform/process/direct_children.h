#pragma once

// The direct children of a process, read from the kernel's process table under /proc: no outside
// program runs, so the GUI thread can ask it at quit without waiting on one.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace trevix {

// Every process whose parent is `parent`; empty when /proc cannot be read.
std::vector<pid_t> directChildProcesses(pid_t parent);
// The same over a process table at `table` (tests give one of their own); an entry that cannot be
// read, as when its process ends during the scan, is skipped.
std::vector<pid_t> directChildProcessesIn(const std::filesystem::path& table, pid_t parent);

// SIGTERM to each direct child of this process (never to grandchildren); failures are dropped.
void terminateDirectChildProcesses();

}  // namespace trevix
