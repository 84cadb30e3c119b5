#pragma once

// The resident preview service's errors: a sentence, optionally the channel code it reaches the
// library with and the details it carries (only a stale revision has some). Each command turns
// one into a channel error with its own fallback code where the error has none.

#include "base/error.h"
#include "base/value.h"

#include <optional>
#include <string>

namespace trevix {

class ChannelError;

class ResidentPreviewError : public Error {
 public:
  explicit ResidentPreviewError(std::string message, std::optional<std::string> code = {},
                                Value details = nullptr);

  const std::optional<std::string>& channelCode() const { return m_channelCode; }
  const Value& details() const { return m_details; }

 private:
  std::optional<std::string> m_channelCode;
  Value m_details;
};

// The channel error of a failure: a ResidentPreviewError's own code (else `fallbackCode`), its
// message and details; a channel error as it is; anything else under the fallback code.
ChannelError residentChannelError(const std::exception_ptr& error, const std::string& fallbackCode);

}  // namespace trevix
