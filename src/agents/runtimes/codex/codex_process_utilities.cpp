/*
 * Decides which Codex executable to start and reads the meaning of app-server refusals out of
 * their wording. The executable search runs through two injected lookups, one for environment
 * variables and one for files, and ends at the first hit. The error readers match phrases without
 * regard to case, so they depend on the server's message text and need updating when it changes.
 */
#include "agents/runtimes/codex/codex_process_utilities.h"

#include "base/text.h"

#include <array>
#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace {

constexpr std::array<const char*, 4> kApplicationCopies{
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
    "/Applications/ChatGPT.app/Contents/Resources/codex",
    "/Applications/Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
    "/Applications/Codex.app/Contents/Resources/codex",
};

// Only the error text is lowered, so a needle containing a capital letter would never match.
bool containsAny(std::string_view errorText, std::initializer_list<std::string_view> needles) {
  const std::string lowered = text::toLower(errorText);
  for (const auto needle : needles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string CodexProcessUtilities::resolveCodexExecutable() {
  return resolveCodexExecutable(
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      [](const std::string& path) {
        // The error_code overload reports an unreadable path as absent instead of throwing, so the
        // search moves on.
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
      });
}

std::string CodexProcessUtilities::resolveCodexExecutable(const VariableLookup& variable,
                                                          const FileExists& exists) {
  const std::string configured = text::trim(variable("TREVIX_RIVU_CODEX_EXECUTABLE").value_or(""));
  // A configured value wins without an existence check; a wrong path therefore shows up when the
  // process is started, not here. A blank value counts as unset.
  if (!configured.empty()) return configured;
  for (const char* copy : kApplicationCopies) {
    if (exists(copy)) return copy;
  }
  const std::string home = text::trim(variable("HOME").value_or(""));
  if (!home.empty()) {
    const std::string local = home + "/.local/bin/codex";
    if (exists(local)) return local;
  }
  return "codex";
}

std::optional<std::string> CodexProcessUtilities::activeTurnIdFromMismatch(
    std::string_view errorText) {
  static const text::Regex pattern(
      R"(expected active turn id\s*[`'"]?([^`'"\s,}]+)[`'"]?\s*but found\s*[`'"]?([^`'"\s,}]+))",
      text::Regex::CaseInsensitive);
  const auto match = pattern.firstMatch(errorText);
  // Group 0 is the whole match, 1 the expected turn and 2 the running one. "expected active turn
  // id `t1` but found `t2`" gives "t2"; the quotes are optional and stay outside the groups.
  if (!match || match->groups.size() < 3 || !match->groups[2]) return std::nullopt;
  const std::string found = text::trim(*match->groups[2]);
  if (found.empty() || text::toLower(found) == "none") return std::nullopt;
  return found;
}

bool CodexProcessUtilities::isMissingThreadError(std::string_view errorText) {
  return containsAny(errorText,
                     {"no rollout found for thread id", "thread not found", "thread not loaded",
                      "thread does not exist", "unknown thread id"});
}

bool CodexProcessUtilities::isArchivedThreadError(std::string_view errorText) {
  return containsAny(errorText, {" is archived", "thread archived"});
}

}  // namespace trevix
