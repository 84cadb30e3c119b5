/*
 * Runs a command through another runner and, if GitHub refused the SSH key for one of a few known
 * git commands, runs it a second time over HTTPS with the user's gh login. The arguments stay the
 * same: extra git configuration in the environment redirects the SSH locator and names the
 * credential helper. Both runs share the command's one timeout, and the final result keeps the
 * earlier attempts. Where a condition for the second run is not met, the first result is returned,
 * or a stopped one after a cancellation.
 */
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

extern char** environ;

namespace trevix {

namespace {

// Matched against the whole label. fallbackEnvironment reads the locator from argument index 5, so
// a command added here must have it in that place.
const std::set<std::string, std::less<>> kFallbackLabels = {
    "repository-push-managed-main-lane",
    "repository-verify-published-main",
    "repository-fetch-publication-main",
};
// Lower case because it is searched for in lower-cased output. The bracket is left open so that
// both "(publickey)" and "(publickey,password)" match.
constexpr std::string_view kRefusedKey = "permission denied (publickey";

// Refuses empty text, signs and spaces, so text that passes can go to std::stoi without a format
// error.
bool isDecimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& env,
                                  const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// The owner and repository of a GitHub SSH locator, scp form or ssh URL.
std::optional<std::pair<std::string, std::string>> gitHubSshRepository(const std::string& locator) {
  const std::string host(RivuGitHubCredentialFallbackRunner::kGitHubSshHost);
  std::string rest;
  // The form with ":22/" needs its own entry, because the plain ssh prefix expects a slash
  // directly after the host.
  for (const std::string& prefix :
       {"git@" + host + ":", "ssh://git@" + host + "/", "ssh://git@" + host + ":22/"}) {
    if (locator.starts_with(prefix)) {
      rest = locator.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  // Allows exactly one slash: "team/app.git" gives "team" and "app.git", with the suffix kept,
  // while "team/sub/app" is refused.
  const text::Regex pattern("^([A-Za-z0-9][A-Za-z0-9_-]*)/([A-Za-z0-9_.-]+)$");
  const auto match = pattern.firstMatch(rest);
  // The match must cover the whole rest, since "$" in many regex engines also matches before a
  // final newline.
  if (!match || match->offset != 0 || match->length != rest.size()) return std::nullopt;
  const std::string owner = *match->groups.at(1);
  const std::string repository = *match->groups.at(2);
  // Both names pass the pattern but would act as path steps in the HTTPS address.
  if (repository == "." || repository == "..") return std::nullopt;
  return std::make_pair(owner, repository);
}

// Compares text, so both paths must already be resolved. The check for a slash keeps "/a/bc" out
// of "/a/b" while "/a/b/c" is inside; a root that itself ends in a slash needs no further one.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path == root) return true;
  const std::string p = path.string();
  const std::string r = root.string();
  return p.size() > r.size() && p.starts_with(r) && (r.ends_with('/') || p[r.size()] == '/');
}

}  // namespace

// Copies each setting except environment and timeout. A field added to Settings must be copied
// here too, or the second run falls back to its default.
RivuPlatformCommand rebuildCommand(const RivuPlatformCommand& command,
                                   std::map<std::string, std::string> environment,
                                   Duration timeout) {
  return RivuPlatformCommand(command.label(), command.executable(), command.arguments(),
                             RivuPlatformCommand::Settings{
                                 .acceptedExitCodes = command.acceptedExitCodes(),
                                 .cancellation = command.cancellation(),
                                 .environment = std::move(environment),
                                 .maximumOutputBytes = command.maximumOutputBytes(),
                                 .redactStandardOutput = command.redactStandardOutput(),
                                 .redactedArgumentIndexes = command.redactedArgumentIndexes(),
                                 .timeout = timeout,
                                 .workingDirectory = command.workingDirectory(),
                             });
}

// Takes the outcome of the last run but the start of the first, so the time span covers both.
RivuPlatformCommandResult combinedResult(const RivuPlatformCommandResult& first,
                                         const RivuPlatformCommandResult& last,
                                         std::vector<RivuPlatformCommandResult> previousAttempts) {
  RivuPlatformCommandResult combined = last;
  combined.startedAt = first.startedAt;
  combined.previousAttempts = std::move(previousAttempts);
  return combined;
}

RivuGitHubCredentialFallbackRunner::RivuGitHubCredentialFallbackRunner(
    RivuPlatformCommandRunner& runner, Clock& clock, Environment applicationEnvironment)
    : m_runner(runner), m_clock(clock), m_environment(std::move(applicationEnvironment)) {}

RivuGitHubCredentialFallbackRunner::Environment
RivuGitHubCredentialFallbackRunner::processEnvironment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" becomes A with the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

QCoro::Task<RivuPlatformCommandResult> RivuGitHubCredentialFallbackRunner::run(
    RivuPlatformCommand command) {
  // The callback shares ownership of the flag, because it may fire after this coroutine has
  // finished and its locals are gone.
  auto cancelled = std::make_shared<bool>(false);
  if (command.cancellation()) {
    command.cancellation()->whenDone([cancelled] { *cancelled = true; });
  }
  const Instant started = m_clock.now();

  // The command is passed without a move, as its environment, timeout and arguments are needed
  // again below.
  RivuPlatformCommandResult first = co_await m_runner.run(command);
  // A failure after a cancellation is reported as stopped by the owner, even if the runner did not
  // mark it so. A run that succeeded keeps its result.
  if (*cancelled && !first.succeeded() && !first.stoppedByOwner) {
    co_return cancelledBeforeFallback(first);
  }
  // The text counts only if the process started and ended by itself; a timeout or a stop says
  // nothing about the key.
  const bool refusedKey = !first.succeeded() && !first.stoppedByOwner && !first.timedOut &&
                          !first.startFailure &&
                          text::toLower(first.standardError).find(kRefusedKey) != std::string::npos;
  if (*cancelled || !refusedKey) co_return first;

  const std::optional<Environment> environment = fallbackEnvironment(command);
  // With a timeout of 600 seconds and 45 already used, the second run gets 555, so the caller's
  // limit holds for both together.
  const Duration left = command.timeout() - (m_clock.now() - started);
  if (*cancelled) co_return cancelledBeforeFallback(first);
  if (!environment || left <= Duration::zero()) co_return first;

  RivuPlatformCommand https = rebuildCommand(command, *environment, left);
  RivuPlatformCommandResult second = co_await m_runner.run(std::move(https));
  // Attempts are listed in the order they ran: those before the first result, the first result,
  // then those inside the second. The second is the combined result itself and is not listed.
  std::vector<RivuPlatformCommandResult> attempts;
  if (first.previousAttempts) attempts = *first.previousAttempts;
  attempts.push_back(first);
  if (second.previousAttempts) {
    attempts.insert(attempts.end(), second.previousAttempts->begin(),
                    second.previousAttempts->end());
  }
  co_return combinedResult(first, second, std::move(attempts));
}

// Has no exit code, and keeps the real result of the first run as its previous attempt so that its
// output is not lost.
RivuPlatformCommandResult RivuGitHubCredentialFallbackRunner::cancelledBeforeFallback(
    const RivuPlatformCommandResult& result) const {
  return RivuPlatformCommandResult{
      .command = result.command,
      .startedAt = result.startedAt,
      .completedAt = m_clock.now(),
      .exitCode = std::nullopt,
      .standardOutput = "",
      .standardError = "Command stopped before GitHub credential recovery.",
      .timedOut = false,
      .stoppedByOwner = true,
      .startFailure = std::nullopt,
      .previousAttempts = std::vector<RivuPlatformCommandResult>{result},
  };
}

std::optional<RivuGitHubCredentialFallbackRunner::Environment>
RivuGitHubCredentialFallbackRunner::fallbackEnvironment(const RivuPlatformCommand& command) const {
  // The size check must come before the read of index 5 below.
  if (!kFallbackLabels.contains(command.label()) || command.arguments().size() < 6) {
    return std::nullopt;
  }
  const std::string& locator = command.arguments()[5];
  const auto repository = gitHubSshRepository(locator);
  if (!repository) return std::nullopt;

  // On a clash the command's value wins over the application's. The merged map is only for
  // look-ups; the returned environment is built from the command's own.
  Environment merged = m_environment;
  for (const auto& [key, value] : command.environment()) merged[key] = value;

  const std::string countText = lookup(merged, "GIT_CONFIG_COUNT").value_or("0");
  // At most three digits, so the conversion cannot overflow before the upper limit is checked.
  if (!isDecimal(countText) || countText.size() > 3) return std::nullopt;
  const int count = std::stoi(countText);
  if (count > kHighestConfigCount) return std::nullopt;
  for (int i = 0; i < count; ++i) {
    const auto key = lookup(merged, "GIT_CONFIG_KEY_" + std::to_string(i));
    // A header (such as an installation token) is already configured for this run.
    if (key && text::toLower(*key).ends_with("extraheader")) return std::nullopt;
  }

  try {
    const auto root = lookup(merged, "TREVIX_ROOT");
    if (!root || !root->starts_with("/")) return std::nullopt;
    const std::string resolvedRoot = canonicalPath(*root).string();
    const std::string tool = resolvedRoot + "/bin/gh";
    if (!std::filesystem::is_regular_file(tool)) return std::nullopt;
    const auto configuration = externalGitHubConfiguration(resolvedRoot, merged);
    if (!configuration) return std::nullopt;

    const std::string origin(kGitHubWebOrigin);
    const std::string https = origin + "/" + repository->first + "/" + repository->second;
    Environment env = command.environment();
    env["GH_CONFIG_DIR"] = *configuration;
    // New entries follow the existing ones. With a count of 2, keys 0 and 1 stay, the new ones are
    // 2, 3 and 4, and the count becomes 5; git ignores entries beyond the count.
    env["GIT_CONFIG_COUNT"] = std::to_string(count + 3);
    // insteadOf makes git replace its value, here the full SSH locator, with the HTTPS address, so
    // the arguments need no change.
    env["GIT_CONFIG_KEY_" + std::to_string(count)] = "url." + https + ".insteadOf";
    env["GIT_CONFIG_VALUE_" + std::to_string(count)] = locator;
    // An empty helper first clears every inherited one.
    env["GIT_CONFIG_KEY_" + std::to_string(count + 1)] = "credential.helper";
    env["GIT_CONFIG_VALUE_" + std::to_string(count + 1)] = "";
    env["GIT_CONFIG_KEY_" + std::to_string(count + 2)] = "credential." + origin + ".helper";
    // The leading "!" makes git run the helper as a shell command, so the tool path has to be
    // quoted.
    env["GIT_CONFIG_VALUE_" + std::to_string(count + 2)] =
        "!" + shellQuote(tool) + " auth git-credential";
    return env;
  } catch (const std::exception&) {
    return std::nullopt;  // a file-system failure means no fallback
  }
}

// The first candidate that is an absolute, existing directory outside the tool root wins, from the
// most specific variable to the home folder. File-system errors may throw here and are caught in
// fallbackEnvironment.
std::optional<std::string> RivuGitHubCredentialFallbackRunner::externalGitHubConfiguration(
    const std::string& resolvedToolRoot, const Environment& environment) {
  std::vector<std::string> candidates;
  if (auto v = lookup(environment, "GH_CONFIG_DIR")) candidates.push_back(*v);
  if (auto v = lookup(environment, "XDG_CONFIG_HOME")) candidates.push_back(*v + "/gh");
  if (auto v = lookup(environment, "HOME")) candidates.push_back(*v + "/.config/gh");
  for (const std::string& candidate : candidates) {
    if (!candidate.starts_with("/") || !std::filesystem::is_directory(candidate)) continue;
    const std::filesystem::path resolved = canonicalPath(candidate);
    // A configuration inside the tool's own folder is not the user's.
    if (isWithin(resolved, resolvedToolRoot)) continue;
    return resolved.string();
  }
  return std::nullopt;
}

// A single quote cannot be escaped inside single quotes, so it closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', which is still one
// argument.
std::string RivuGitHubCredentialFallbackRunner::shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace trevix
