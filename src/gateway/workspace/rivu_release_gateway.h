#pragma once

// What the update controller reads of the backend's release policies.

#include "base/async/stream.h"
#include "base/error.h"
#include "models/rivu_app_release_policy.h"

#include <optional>
#include <string>

namespace trevix {

// An argument the caller may not give: its name, and its value exactly as given.
class RivuArgumentError : public Error {
 public:
  RivuArgumentError(std::string name, std::string invalidValue, std::string message);

  const std::string& name() const { return m_name; }
  const std::string& invalidValue() const { return m_invalidValue; }

 private:
  std::string m_name;
  std::string m_invalidValue;
};

class RivuReleaseGateway {
 public:
  virtual ~RivuReleaseGateway() = default;

  // The Mac application's policy of a release channel ("stable" or "beta", in any case and with
  // blanks around), one value per snapshot of its document; nothing while there is no policy.
  // Any other channel throws RivuArgumentError before anything is read.
  virtual Stream<std::optional<RivuAppReleasePolicy>> observeMacPolicy(std::string channel) = 0;
};

}  // namespace trevix
