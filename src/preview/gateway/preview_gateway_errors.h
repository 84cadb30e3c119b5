#pragma once

#include "base/error.h"

#include <string>

namespace trevix {

// A call made in a state that does not allow it; the message is a sentence for the user.
class PreviewStateError : public Error {
 public:
  explicit PreviewStateError(std::string message) : Error("invalid_state", std::move(message)) {}
};

// An argument that breaks the call's rule, named.
class PreviewArgumentError : public Error {
 public:
  PreviewArgumentError(std::string name, std::string message)
      : Error("invalid_argument", std::move(message)), m_name(std::move(name)) {}
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace trevix
