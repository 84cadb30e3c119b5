#pragma once

// Where the Claude command-line tool is found, and how its versions compare.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ClaudeExecutables {
 public:
  using VariableLookup = std::function<std::optional<std::string>(const std::string&)>;

  // TREVIX_RIVU_CLAUDE_EXECUTABLE when not blank (unchecked), else the first existing file of
  // <HOME>/.local/bin/claude, <HOME>/.claude/local/claude, /opt/homebrew/bin/claude,
  // /usr/local/bin/claude, else the newest copy in the desktop application's data, else "claude".
  static std::string resolveClaudeExecutable();
  static std::string resolveClaudeExecutable(const VariableLookup& variable);
  static std::optional<std::string> newestBundledClaudeExecutable(const std::string& home);

  // The integer parts of a dotted version; none when a part is not an integer.
  static std::optional<std::vector<long>> parsedVersion(std::string_view text);
  // Negative, 0 or positive; over equal common parts the longer version is newer.
  static int compareVersions(const std::vector<long>& a, const std::vector<long>& b);
};

}  // namespace trevix
