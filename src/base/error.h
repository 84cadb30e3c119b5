#pragma once

#include <exception>
#include <string>

namespace trevix {

// The root of every exception the system throws on purpose: a machine-readable code (kebab-case
// for backend failures, snake_case for host failures), a complete sentence, and what caused it.
class Error : public std::exception {
 public:
  Error(std::string code, std::string message, std::exception_ptr cause = nullptr);

  const std::string& code() const noexcept { return m_code; }
  const std::string& message() const noexcept { return m_message; }
  const std::exception_ptr& cause() const noexcept { return m_cause; }

  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_code;
  std::string m_message;
  std::exception_ptr m_cause;
};

// One line for a log or a wrapped message: "code: message", then ": " and the cause's text for
// each cause in the chain. Unknown exception types read as "unknown error".
std::string describeException(const std::exception_ptr& error);

}  // namespace trevix
