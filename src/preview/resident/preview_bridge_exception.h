#pragma once

// The failure of one call on the resident preview window channel: the channel method, the
// native side's snake_case code (or the bridge's own "bridge-unavailable" or "bridge-failure")
// and a sentence. Its text is what the preview service stores and shows.

#include "base/error.h"

#include <string>

namespace trevix {

class PreviewBridgeException : public Error {
 public:
  static constexpr const char* kUnavailable = "bridge-unavailable";
  static constexpr const char* kFailure = "bridge-failure";

  PreviewBridgeException(std::string operation, std::string code, std::string message);

  const std::string& operation() const { return m_operation; }
  // "<operation> (<code>): <message>"
  std::string text() const;

 private:
  std::string m_operation;
};

}  // namespace trevix
