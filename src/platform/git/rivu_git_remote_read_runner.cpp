/*
 * Hands commands to another runner and repeats the two labelled remote reads when their error text
 * looks like a passing network or key failure. After an attempt, success, a time-out, an owner
 * stop, a failed start or unfamiliar error text ends the loop; otherwise a cancellable wait leads
 * to the next one. The attempts share the command's own time-out, and several results are merged
 * into one at the end.
 */
#include "platform/git/rivu_git_remote_read_runner.h"

#include "platform/git/rivu_git_hub_credential_fallback_runner.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "base/text.h"

#include <array>
#include <memory>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 2> kReadLabels = {"repository-verify-published-main",
                                                         "repository-fetch-publication-main"};
// Written in lower case because looksTransient lowers the error text before searching it. The
// publickey marker leaves its bracket open, so a longer list such as "(publickey,password)"
// matches too.
constexpr std::array<std::string_view, 8> kTransientMarkers = {
    "permission denied (publickey", "connection closed",           "connection reset",
    "connection refused",           "could not resolve hostname",  "could not resolve host",
    "name or service not known",    "nodename nor servname provided"};
constexpr int kMostAttempts = 3;

bool isReadLabel(const std::string& label) {
  return std::find(kReadLabels.begin(), kReadLabels.end(), label) != kReadLabels.end();
}

bool looksTransient(const RivuPlatformCommandResult& result) {
  const std::string error = text::toLower(result.standardError);
  return std::any_of(kTransientMarkers.begin(), kTransientMarkers.end(),
                     [&error](std::string_view m) { return error.find(m) != std::string::npos; });
}

// True when the cancellation came first.
QCoro::Task<bool> waitOrCancel(Clock& clock, Duration wait,
                               std::optional<Future<void>> cancellation) {
  // Both callbacks complete the same future and tryComplete lets the first one win, so a
  // cancellation that arrives after the timer changes nothing.
  Completer<bool> done;
  if (cancellation) cancellation->whenDone([done] { done.tryComplete(true); });
  std::unique_ptr<Timer> timer = clock.singleShot(wait, [done] { done.tryComplete(false); });
  Future<bool> outcome = done.future();
  const bool stopped = co_await outcome;
  timer->cancel();
  co_return stopped;
}

}  // namespace

RivuGitRemoteReadRunner::RivuGitRemoteReadRunner(RivuPlatformCommandRunner& runner, Clock& clock)
    : m_runner(runner), m_clock(clock) {}

QCoro::Task<RivuPlatformCommandResult> RivuGitRemoteReadRunner::run(RivuPlatformCommand command) {
  if (!isReadLabel(command.label())) {
    RivuPlatformCommandResult once = co_await m_runner.run(std::move(command));
    co_return once;
  }
  const Instant started = m_clock.now();
  std::vector<RivuPlatformCommandResult> attempts;
  // command itself stays as given, so later time-outs are cut from the original allowance and not
  // from an already shortened one.
  RivuPlatformCommand current = command;
  for (;;) {
    RivuPlatformCommandResult result = co_await m_runner.run(current);
    attempts.push_back(std::move(result));
    const RivuPlatformCommandResult& last = attempts.back();
    if (last.succeeded() || last.timedOut || last.stoppedByOwner || last.startFailure) break;
    if (!looksTransient(last) || attempts.size() >= kMostAttempts) break;

    const Duration wait = attempts.size() == 1 ? std::chrono::seconds(2) : std::chrono::seconds(5);
    const Duration elapsed = m_clock.now() - started;
    // No wait starts unless time is left after it. With a 20 s time-out and a first failure at 6
    // s, 6 + 2 = 8 passes and the retry gets about 12 s; a first failure at 19 s ends the loop.
    if (elapsed + wait >= kRetryBudget || elapsed + wait >= command.timeout()) break;

    const bool stopped = co_await waitOrCancel(m_clock, wait, command.cancellation());
    if (stopped) {
      co_return RivuPlatformCommandResult{
          .command = command,
          .startedAt = attempts.front().startedAt,
          .completedAt = m_clock.now(),
          .exitCode = std::nullopt,
          .standardOutput = "",
          .standardError = "Command stopped by its execution owner before retry.",
          .timedOut = false,
          .stoppedByOwner = true,
          .startFailure = std::nullopt,
          .previousAttempts = attempts,
      };
    }
    const Duration now = m_clock.now() - started;
    // Checked again because the timer may fire late; without this a retry could be given a zero or
    // negative time-out.
    if (now >= kRetryBudget || command.timeout() - now <= Duration::zero()) break;
    current = rebuildCommand(command, command.environment(), command.timeout() - now);
  }
  if (attempts.size() == 1) co_return attempts.front();
  std::vector<RivuPlatformCommandResult> earlier(attempts.begin(), attempts.end() - 1);
  co_return combinedResult(attempts.front(), attempts.back(), std::move(earlier));
}

}  // namespace trevix
