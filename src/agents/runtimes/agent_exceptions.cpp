/*
 * Gives each provider failure a fixed error code and a sentence built from its details, and turns
 * a stored exception of unknown type back into text.
 */
#include "agents/runtimes/agent_exceptions.h"

#include <stdexcept>
#include <utility>

namespace trevix {

namespace {

std::string connectionText(const std::optional<std::string>& error) {
  std::string text = "The AI provider connection was interrupted";
  return error ? text + ": " + *error : text + ".";
}

}  // namespace

// The base class is initialised before m_error, so the text is built while error still holds its
// value; the move comes after.
AgentConnectionException::AgentConnectionException(std::optional<std::string> error)
    : Error("agent_connection_interrupted", connectionText(error)), m_error(std::move(error)) {}

AgentThreadNotFoundException::AgentThreadNotFoundException(std::string threadId, std::string cause)
    : Error("agent_thread_not_found",
            "Agent task " + threadId + " is no longer available: " + cause),
      m_threadId(std::move(threadId)) {}

AgentRequestTimedOut::AgentRequestTimedOut(std::string message)
    : Error("agent_request_timed_out", std::move(message)) {}

AgentStateError::AgentStateError(std::string message, std::exception_ptr cause)
    : Error("agent_state", std::move(message), std::move(cause)) {}

std::string agentErrorText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    // Rethrowing reveals the stored type; Error is tried first so that its message() is what the
    // reader gets.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace trevix
