#pragma once

#include "base/error.h"
#include "base/time.h"

#include <exception>
#include <optional>
#include <string>

namespace trevix {

// The provider's process or socket went away. Code "agent_connection_interrupted".
class AgentConnectionException : public Error {
 public:
  // "The AI provider connection was interrupted" and ": <error>", or "." without an error.
  explicit AgentConnectionException(std::optional<std::string> error = std::nullopt);
  const std::optional<std::string>& error() const { return m_error; }

 private:
  std::optional<std::string> m_error;
};

// The provider no longer has the thread; callers start a new one. Code "agent_thread_not_found".
class AgentThreadNotFoundException : public Error {
 public:
  AgentThreadNotFoundException(std::string threadId, std::string cause);
  const std::string& threadId() const { return m_threadId; }

 private:
  std::string m_threadId;
};

// A request the provider did not answer in time. Code "agent_request_timed_out".
class AgentRequestTimedOut : public Error {
 public:
  explicit AgentRequestTimedOut(std::string message);
};

// A plain state error whose message is a complete sentence. Code "agent_state".
class AgentStateError : public Error {
 public:
  explicit AgentStateError(std::string message, std::exception_ptr cause = nullptr);
};

// The text form of any error as callers and agents see it: an Error's message, else what().
std::string agentErrorText(const std::exception_ptr& error);

}  // namespace trevix
