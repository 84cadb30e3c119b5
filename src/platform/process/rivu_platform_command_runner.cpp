#include "platform/process/rivu_platform_command_runner.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/process/child_process.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_owned_process_tree.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

namespace {

constexpr const char* kStoppedNote = "Command stopped by its execution owner.";

struct RunState {
  explicit RunState(std::size_t limit) : outputLimit(limit) {}

  // Keeps what fits under the command's limit; past it the run is cut short.
  void take(std::string& buffer, const QByteArray& bytes) {
    const std::size_t used = outputBytes.size() + errorBytes.size();
    const auto size = static_cast<std::size_t>(bytes.size());
    if (used + size > outputLimit) {
      buffer.append(bytes.constData(), outputLimit - used);
      if (!overLimit) {
        overLimit = true;
        if (wake) wake();
      }
      return;
    }
    buffer.append(bytes.constData(), size);
  }

  std::string outputBytes;
  std::string errorBytes;
  std::vector<std::string> notes;  // stream failures, in the order they happened
  std::size_t outputLimit;
  bool overLimit = false;
  bool stopped = false;
  bool finished = false;
  std::function<void()> wake;  // the current wait's re-check
};

enum class WaitEnd { Reached, Stopped, OverLimit, TimedOut };

// Waits until `reached()` holds, the run is cut short (the owner's stop or too much output, when
// `interruptible`), or `limit` elapses.
QCoro::Task<WaitEnd> waitFor(Clock& clock, std::shared_ptr<RunState> state,
                             std::function<bool()> reached, bool interruptible,
                             std::optional<Duration> limit) {
  Completer<WaitEnd> done;
  RunState* live = state.get();  // outlives the wait; a shared capture would form a cycle
  auto check = [live, reached, interruptible, done] {
    if (reached()) {
      done.tryComplete(WaitEnd::Reached);
    } else if (interruptible && live->stopped) {
      done.tryComplete(WaitEnd::Stopped);
    } else if (interruptible && live->overLimit) {
      done.tryComplete(WaitEnd::OverLimit);
    }
  };
  state->wake = check;
  check();
  std::unique_ptr<Timer> timer;
  if (limit && !done.isCompleted()) {
    timer = clock.singleShot(*limit, [done] { done.tryComplete(WaitEnd::TimedOut); });
  }
  const WaitEnd end = co_await done.future();
  state->wake = nullptr;
  co_return end;
}

// The text that reads `bytes` (invalid sequences as U+FFFD), cut at a character to the `room`
// left under the output limit, which it then uses up; false when it was cut. Only a prefix of the
// bytes is decoded: a text is never shorter than its bytes.
bool decodeWithin(std::string_view bytes, std::size_t& room, std::string& decoded) {
  constexpr std::size_t kLongestSequence = 4;
  decoded = text::sanitizeUtf8(bytes.substr(0, std::min(bytes.size(), room + kLongestSequence)));
  const bool whole = bytes.size() <= room + kLongestSequence && decoded.size() <= room;
  if (!whole) {
    std::size_t end = std::min(room, decoded.size());
    while (end > 0 && end < decoded.size() &&
           (static_cast<unsigned char>(decoded[end]) & 0xC0) == 0x80) {
      --end;
    }
    decoded.resize(end);
  }
  room -= std::min(room, decoded.size());
  return whole;
}

void appendLine(std::string& buffer, const std::string& line) {
  if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
  buffer += line;
  buffer += '\n';
}

}  // namespace

RivuProcessCommandRunner::RivuProcessCommandRunner(Clock& clock, ProcessTable& processTable)
    : m_clock(clock), m_processTable(processTable) {}

QCoro::Task<RivuPlatformCommandResult> RivuProcessCommandRunner::run(RivuPlatformCommand command) {
  Clock& clock = m_clock;
  ProcessTable& processTable = m_processTable;
  RivuPlatformCommandResult result{.command = command, .startedAt = clock.now()};

  ChildProcess::Options options;
  options.executable = command.executable();
  options.arguments = command.arguments();
  options.workingDirectory = command.workingDirectory();
  options.environment.assign(command.environment().begin(), command.environment().end());
  options.includeParentEnvironment = command.inheritsEnvironment();
  // A group of its own: what the program starts and leaves behind can be ended with it.
  options.ownProcessGroup = true;
  ChildProcessHandle child;
  try {
    child = ChildProcess::start(options);
  } catch (const ChildProcessStartError& error) {
    result.startFailure = error.message();
    result.completedAt = clock.now();
    co_return result;
  }

  auto state = std::make_shared<RunState>(command.maximumOutputBytes());
  ChildProcess* raw = child.get();
  QObject::connect(raw, &ChildProcess::standardOutputRead, raw,
                   [state](const QByteArray& bytes) { state->take(state->outputBytes, bytes); });
  QObject::connect(raw, &ChildProcess::standardErrorRead, raw,
                   [state](const QByteArray& bytes) { state->take(state->errorBytes, bytes); });
  QObject::connect(raw, &ChildProcess::standardOutputEnded, raw, [state](const QString& error) {
    if (!error.isEmpty()) state->notes.push_back("Standard output failed: " + error.toStdString());
  });
  QObject::connect(raw, &ChildProcess::standardErrorEnded, raw, [state](const QString& error) {
    if (!error.isEmpty()) state->notes.push_back("Standard error failed: " + error.toStdString());
  });
  QObject::connect(raw, &ChildProcess::stateChanged, raw, [state] {
    if (state->wake) state->wake();
  });

  RivuOwnedProcessTree tree(
      raw->pid(), processTable, [raw](int signal) { return raw->sendSignal(signal); },
      [raw](int signal) { return raw->signalGroup(signal); });

  if (command.cancellation()) {
    std::weak_ptr<RunState> weak = state;
    command.cancellation()->whenDone([weak] {
      const auto live = weak.lock();
      if (!live || live->finished) return;
      live->stopped = true;
      if (live->wake) live->wake();
    });
  }

  // Policy: the program's exit decides the outcome, within the time-out. Output that something
  // it started keeps open gets a short grace after that exit, then its group is ended.
  const std::function<bool()> complete = [raw] { return raw->isComplete(); };
  const std::function<bool()> exited = [raw] { return raw->hasExited(); };
  WaitEnd end = co_await waitFor(clock, state, exited, true, command.timeout());
  if (end == WaitEnd::Reached && !raw->isComplete()) {
    end = co_await waitFor(clock, state, complete, true, RivuProcessCommandRunner::kOutputGrace);
    if (end == WaitEnd::TimedOut) {
      tree.signalGroup(SIGTERM);
      const WaitEnd left = co_await waitFor(clock, state, complete, false,
                                            RivuProcessCommandRunner::kInterruptGrace);
      if (left != WaitEnd::Reached) tree.signalGroup(SIGKILL);
      end = WaitEnd::Reached;
    }
  }
  if (end != WaitEnd::Reached) {
    result.timedOut = end == WaitEnd::TimedOut;
    co_await tree.interrupt();
    const WaitEnd grace =
        co_await waitFor(clock, state, complete, false, command.interruptGrace());
    if (grace != WaitEnd::Reached) {
      co_await tree.killRemaining();
      if (!raw->hasExited()) raw->sendSignal(SIGKILL);
      co_await waitFor(clock, state, exited, false, std::nullopt);
    }
    co_await tree.killRemaining();
  }
  result.exitCode = raw->exitCode();
  state->finished = true;
  raw->closeOutputStreams();

  // Each stream is held once: as its text when it is valid UTF-8, otherwise as its bytes beside
  // the text that reads them. The limit covers that text too: what the bytes left of it.
  const bool outputValid = text::isValidUtf8(state->outputBytes);
  const bool errorValid = text::isValidUtf8(state->errorBytes);
  std::size_t textRoom =
      state->outputLimit - std::min(state->outputLimit,
                                    state->outputBytes.size() + state->errorBytes.size());
  if (outputValid) {
    result.standardOutput = std::move(state->outputBytes);
  } else {
    const bool whole = decodeWithin(state->outputBytes, textRoom, result.standardOutput);
    result.undecodedStandardOutput = std::move(state->outputBytes);
    state->notes.push_back("Standard output is not valid UTF-8.");
    if (!whole) state->notes.push_back("Standard output's text was cut to the output limit.");
  }
  if (errorValid) {
    result.standardError = std::move(state->errorBytes);
    result.standardErrorLength = result.standardError.size();
  } else {
    const bool whole = decodeWithin(state->errorBytes, textRoom, result.standardError);
    result.undecodedStandardError = std::move(state->errorBytes);
    state->notes.push_back("Standard error is not valid UTF-8.");
    if (!whole) state->notes.push_back("Standard error's text was cut to the output limit.");
  }
  if (state->overLimit) {
    state->notes.push_back("Command output exceeded its limit of " +
                           std::to_string(state->outputLimit) + " bytes; the command was stopped.");
  }
  result.outputDecodingFailed = !state->notes.empty();
  for (const std::string& note : state->notes) appendLine(result.standardError, note);
  result.outputLimitExceeded = state->overLimit;
  result.stoppedByOwner = state->stopped;
  if (state->stopped) appendLine(result.standardError, kStoppedNote);
  result.completedAt = clock.now();
  co_return result;
}

}  // namespace trevix
