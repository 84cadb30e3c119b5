#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class CodexProcessUtilities {
 public:
  using VariableLookup = std::function<std::optional<std::string>(const std::string&)>;
  using FileExists = std::function<bool(const std::string&)>;

  // TREVIX_RIVU_CODEX_EXECUTABLE when set, else the first installed application copy, else
  // "<HOME>/.local/bin/codex", else "codex" (found through PATH when started).
  static std::string resolveCodexExecutable();
  static std::string resolveCodexExecutable(const VariableLookup& variable,
                                            const FileExists& exists);

  // The turn an app-server refusal says is running ("expected active turn id X but found Y"),
  // unless it reads none.
  static std::optional<std::string> activeTurnIdFromMismatch(std::string_view errorText);

  static bool isMissingThreadError(std::string_view errorText);
  static bool isArchivedThreadError(std::string_view errorText);
};

}  // namespace trevix
