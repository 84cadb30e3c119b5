/*
 * Formats failures and plain lines into log entries, throttles them per kind and passes the rest
 * to a sink. The two failure methods build the text from the error and its cause, then go through
 * DebugLog::write like any other line. There the kind table, guarded by the log's mutex, decides
 * whether a line is held back and counted or sent on. The sink is called only after that mutex is
 * released.
 */
#include "base/log.h"

#include "base/clock.h"
#include "base/error.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <utility>

namespace trevix {

namespace {

// Kinds are chosen by code, but a kind built from varying text must not grow the table forever.
constexpr std::size_t kPruneAbove = 512;

// Rethrows the error to reach its type: only an Error carries a cause, so a null pointer or
// another exception gives null.
std::exception_ptr causeOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.cause();
  } catch (...) {
  }
  return nullptr;
}

std::string causeLine(const std::exception_ptr& error) {
  const std::exception_ptr cause = causeOf(error);
  return cause ? "Caused by: " + describeException(cause) : std::string();
}

}  // namespace

void StderrLogSink::write(const LogEntry& entry) {
  qDebug().noquote() << QString::fromUtf8(entry.toString());
}

void MemoryLogSink::write(const LogEntry& entry) {
  const std::lock_guard lock(m_mutex);
  m_entries.push_back(entry);
}

std::vector<LogEntry> MemoryLogSink::entries() const {
  const std::lock_guard lock(m_mutex);
  return m_entries;
}

std::vector<std::string> MemoryLogSink::lines() const {
  const std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  out.reserve(m_entries.size());
  for (const LogEntry& entry : m_entries) out.push_back(entry.toString());
  return out;
}

void MemoryLogSink::clear() {
  const std::lock_guard lock(m_mutex);
  m_entries.clear();
}

DebugLog::DebugLog(Clock& clock, std::shared_ptr<LogSink> sink, Duration window)
    : m_clock(clock), m_sink(std::move(sink)), m_window(window) {}

DebugLog::~DebugLog() = default;

std::string DebugLog::errorText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.code().empty() ? e.message() : e.code() + ": " + e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void DebugLog::couldNot(std::string_view what, const std::exception_ptr& error,
                        std::string_view kind) {
  // Without a kind, the throttle key is `what` and not the finished line, so one operation failing
  // with varying errors still shares a window.
  write("Trevix Rivu could not " + std::string(what) + ": " + errorText(error), causeLine(error),
        kind.empty() ? what : kind);
}

void DebugLog::failure(std::string_view lead, const std::exception_ptr& error,
                       std::string_view kind) {
  write(std::string(lead) + ": " + errorText(error), causeLine(error), kind.empty() ? lead : kind);
}

void DebugLog::write(std::string_view line, std::string_view detail, std::string_view kind) {
  const std::string_view key = kind.empty() ? line : kind;
  LogEntry entry;
  {
    const std::lock_guard lock(m_mutex);
    const Instant now = m_clock.now();
    auto it = m_kinds.find(key);
    // A held-back line leaves lastWritten alone, so a steady stream still gets through once per
    // window. With 30 s, a line written at 0 holds back those at 10 and 29; the one at 30 is
    // written with a count of 2.
    if (it != m_kinds.end() && now - it->second.lastWritten < m_window) {
      ++it->second.suppressed;
      return;
    }
    if (it == m_kinds.end()) {
      // The limit triggers a clean-up but is not a hard cap: kinds still in their window or with a
      // pending count stay.
      if (m_kinds.size() >= kPruneAbove) pruneLocked(now);
      it = m_kinds.emplace(std::string(key), KindState{}).first;
    }
    entry.at = now;
    entry.kind = std::string(key);
    entry.text = std::string(line);
    entry.detail = std::string(detail);
    entry.suppressed = std::exchange(it->second.suppressed, 0);
    it->second.lastWritten = now;
  }
  if (entry.suppressed > 0) {
    entry.text += " (" + std::to_string(entry.suppressed) +
                  (entry.suppressed == 1 ? " similar line" : " similar lines") + " held back)";
  }
  // Outside the lock, a slow sink does not block other threads' throttling, but a sink can be
  // called from several threads at once. Without a sink the line is dropped after the table was
  // updated.
  if (m_sink) m_sink->write(entry);
}

void DebugLog::pruneLocked(Instant now) {
  // Only kinds whose window is over and that hold back nothing: dropping them loses no count.
  for (auto it = m_kinds.begin(); it != m_kinds.end();) {
    if (it->second.suppressed == 0 && now - it->second.lastWritten >= m_window) {
      it = m_kinds.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace trevix
