#pragma once

// The operating system's process table as the process-tree operations read it: every process's
// id, parent id and start-time text. Listings run as their own bounded programs on the loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;

struct ProcessTableEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  std::string startTime;  // as the listing printed it, trimmed
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process, in the listing's order; nothing when the listing failed.
  virtual QCoro::Task<std::optional<std::vector<ProcessTableEntry>>> list() = 0;
  // The start-time text of one process; nothing when it is gone or the listing failed.
  virtual QCoro::Task<std::optional<std::string>> startTime(pid_t pid) = 0;
};

// Lines of "pid ppid start-time"; lines of another shape are skipped.
std::vector<ProcessTableEntry> parseProcessTable(std::string_view listing);

// Reads the table with /bin/ps. Each listing is bounded: one that does not finish within `bound`
// is killed and counts as failed, so an interruption can never hang on it.
class PsProcessTable final : public ProcessTable {
 public:
  explicit PsProcessTable(Clock& clock, Duration bound = std::chrono::seconds(10),
                          std::string psPath = "/bin/ps");

  QCoro::Task<std::optional<std::vector<ProcessTableEntry>>> list() override;
  QCoro::Task<std::optional<std::string>> startTime(pid_t pid) override;

 private:
  // The program's standard output when it exited with status 0 in time.
  QCoro::Task<std::optional<std::string>> runPs(std::vector<std::string> arguments);

  Clock& m_clock;
  Duration m_bound;
  std::string m_psPath;
};

}  // namespace trevix
