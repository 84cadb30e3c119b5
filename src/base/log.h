#pragma once

// The debug log: background failures that do not stop the application, written for developers
// and never shown to the user. One DebugLog per engine, writing to a sink. Lines are throttled per
// kind: a kind is written at most once per window (measured on the injected Clock), and the number
// of lines held back is reported on the next line of that kind that is written. Safe to call from
// worker threads.

#include "base/time.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;

struct LogEntry {
  Instant at;
  std::string kind;
  std::string text;    // the first line, with the suppressed count when there is one
  std::string detail;  // the next line (the cause of a failure); empty when there is none
  std::size_t suppressed = 0;

  std::string toString() const { return detail.empty() ? text : text + "\n" + detail; }
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;
};

// Writes through qDebug() (standard error unless a message handler routes it elsewhere).
class StderrLogSink final : public LogSink {
 public:
  void write(const LogEntry& entry) override;
};

// Keeps every entry, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void write(const LogEntry& entry) override;
  std::vector<LogEntry> entries() const;
  std::vector<std::string> lines() const;  // toString() of each entry
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LogEntry> m_entries;
};

class DebugLog {
 public:
  static constexpr Duration kDefaultWindow = std::chrono::seconds(30);

  // The clock must outlive the log.
  DebugLog(Clock& clock, std::shared_ptr<LogSink> sink, Duration window = kDefaultWindow);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // "Trevix Rivu could not <what>: <error>", the error's cause on the next line. The kind
  // defaults to `what`.
  void couldNot(std::string_view what, const std::exception_ptr& error, std::string_view kind = {});

  // "<lead>: <error>" for failures worded otherwise ("Trevix Rivu provider event stream
  // failed"). The kind defaults to `lead`.
  void failure(std::string_view lead, const std::exception_ptr& error, std::string_view kind = {});

  // A line as given (reports, state changes). The kind defaults to the line itself.
  void write(std::string_view line, std::string_view detail = {}, std::string_view kind = {});

  // "<code>: <message>" of the error itself (its message alone without a code), without causes.
  static std::string errorText(const std::exception_ptr& error);

 private:
  struct KindState {
    Instant lastWritten;
    std::size_t suppressed = 0;
  };

  void pruneLocked(Instant now);

  Clock& m_clock;
  std::shared_ptr<LogSink> m_sink;
  Duration m_window;
  std::mutex m_mutex;
  std::map<std::string, KindState, std::less<>> m_kinds;
};

}  // namespace trevix
