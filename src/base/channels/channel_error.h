#pragma once

#include "base/error.h"
#include "base/value.h"

#include <string>

namespace trevix {

// A failure answered by the other side of a channel: its snake_case code, its sentence and any
// details it attached (null when none).
class ChannelError : public Error {
 public:
  ChannelError(std::string code, std::string message, Value details = nullptr);

  const Value& details() const { return m_details; }

 private:
  Value m_details;
};

// The answer "not implemented": the handler does not know the method. A handler throws it with
// no arguments; the caller receives it with the channel and method filled in.
class MethodNotImplemented : public Error {
 public:
  MethodNotImplemented(std::string channel = {}, std::string method = {});

  const std::string& channel() const { return m_channel; }
  const std::string& method() const { return m_method; }

 private:
  std::string m_channel;
  std::string m_method;
};

// Nothing is registered under the channel's name: the running native program does not serve it.
class MissingChannelHandler : public Error {
 public:
  explicit MissingChannelHandler(std::string channel);

  const std::string& channel() const { return m_channel; }

 private:
  std::string m_channel;
};

}  // namespace trevix
