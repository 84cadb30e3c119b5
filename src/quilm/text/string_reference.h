#pragma once

#include <string>

namespace trevix {

class StringParams;

// A text key: a value of one of the application's text enumerations, which fills its own
// template. Implementations are constant tables that live for the whole program, so values hold
// references to them freely.
class StringReference {
 public:
  virtual ~StringReference() = default;

  // The text with the parameters filled in; never fails.
  virtual std::string resolve(const StringParams& params) const = 0;
  // For logs and diagnostics: "FailureString.unknown".
  virtual std::string toString() const = 0;
};

}  // namespace trevix
