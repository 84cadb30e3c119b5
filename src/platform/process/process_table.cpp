/*
 * Lists processes, or reads the start time of one, by running ps and parsing its text. Both
 * queries go through runPs(), which gathers the output of a ChildProcess and races its completion
 * against a timer. A refused start, a nonzero exit or a timeout gives nullopt, while a row that
 * does not parse is merely skipped.
 */
#include "platform/process/process_table.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/process/child_process.h"

#include <csignal>
#include <cstdlib>

namespace trevix {

namespace {

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skipSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

// Moves the caller's view past the word, leaving it at the following space or empty.
std::string_view takeWord(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && !isSpace(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

}  // namespace

std::vector<ProcessTableEntry> parseProcessTable(std::string_view listing) {
  std::vector<ProcessTableEntry> entries;
  for (const std::string& row : text::split(listing, '\n', text::EmptyParts::drop)) {
    std::string_view line = skipSpace(row);
    const std::string_view pid = takeWord(line);
    if (!isDigits(pid) || line.empty() || !isSpace(line.front())) continue;
    line = skipSpace(line);
    const std::string_view parent = takeWord(line);
    if (!isDigits(parent) || line.empty() || !isSpace(line.front())) continue;
    line = skipSpace(line);
    if (line.empty()) continue;
    // Whitespace follows both numbers inside row, which stops strtol() although the views have no
    // terminator. The row " 12 1 Mon Jan 5" gives pid 12, parent 1 and the text "Mon Jan 5".
    entries.push_back(ProcessTableEntry{static_cast<pid_t>(std::strtol(pid.data(), nullptr, 10)),
                                        static_cast<pid_t>(std::strtol(parent.data(), nullptr, 10)),
                                        text::trim(line)});
  }
  return entries;
}

PsProcessTable::PsProcessTable(Clock& clock, Duration bound, std::string psPath)
    : m_clock(clock), m_bound(bound), m_psPath(std::move(psPath)) {}

QCoro::Task<std::optional<std::vector<ProcessTableEntry>>> PsProcessTable::list() {
  // Built before the co_await: a braced list inside one trips GCC 12.
  std::vector<std::string> arguments{"-axo", "pid=,ppid=,lstart="};
  const std::optional<std::string> output = co_await runPs(std::move(arguments));
  if (!output) co_return std::nullopt;
  co_return parseProcessTable(*output);
}

QCoro::Task<std::optional<std::string>> PsProcessTable::startTime(pid_t pid) {
  std::vector<std::string> arguments{"-p", std::to_string(pid), "-o", "lstart="};
  const std::optional<std::string> output = co_await runPs(std::move(arguments));
  if (!output) co_return std::nullopt;
  co_return text::trim(*output);
}

QCoro::Task<std::optional<std::string>> PsProcessTable::runPs(std::vector<std::string> arguments) {
  ChildProcess::Options options;
  options.executable = m_psPath;
  options.arguments = std::move(arguments);
  // Keeps the user's language settings from changing the form of the lstart text.
  options.environment = {{"LC_ALL", "C"}};
  ChildProcessHandle ps;
  // Only a refused start becomes nullopt; a process_facility_failed error goes on to the awaiting
  // caller.
  try {
    ps = ChildProcess::start(options);
  } catch (const ChildProcessStartError&) {
    co_return std::nullopt;
  }
  // Shared with the lambda because the process object is deleted later by the event loop and can
  // outlive this coroutine's frame.
  auto output = std::make_shared<std::string>();
  QObject::connect(ps.get(), &ChildProcess::standardOutputRead, ps.get(),
                   [output](const QByteArray& bytes) { output->append(bytes.toStdString()); });

  Completer<bool> done;  // true: complete in time
  ChildProcess* raw = ps.get();
  QObject::connect(raw, &ChildProcess::stateChanged, raw, [raw, done] {
    if (raw->isComplete()) done.tryComplete(true);
  });
  const auto timer = m_clock.singleShot(m_bound, [done] { done.tryComplete(false); });
  const bool inTime = co_await done.future();
  if (!inTime) {
    raw->sendSignal(SIGKILL);
    raw->closeOutputStreams();
    // The kill takes effect some time after the call. Waiting for the exit lets the destructor
    // collect ps directly instead of leaving it to the background watch.
    if (!raw->hasExited()) {
      Completer<> exited;
      QObject::connect(raw, &ChildProcess::exited, raw, [exited] { exited.tryComplete(); });
      co_await exited.future();
    }
    co_return std::nullopt;
  }
  // An end by a signal is a negative code and fails this test as well.
  if (raw->exitCode() != 0) co_return std::nullopt;
  co_return *output;
}

}  // namespace trevix
