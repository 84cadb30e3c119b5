#include "base/error.h"

#include "base/value.h"

#include <utility>

namespace trevix {

Error::Error(std::string code, std::string message, std::exception_ptr cause)
    : m_code(std::move(code)), m_message(std::move(message)), m_cause(std::move(cause)) {}

std::string describeException(const std::exception_ptr& error) {
  std::string out;
  std::exception_ptr current = error;
  // Bounded: a cause chain is short, and a cycle must not hang the logger.
  for (int depth = 0; current && depth < 16; ++depth) {
    if (!out.empty()) out += ": ";
    try {
      std::rethrow_exception(current);
    } catch (const Error& e) {
      out += e.code().empty() ? e.message() : e.code() + ": " + e.message();
      current = e.cause();
    } catch (const std::exception& e) {
      out += e.what();
      current = nullptr;
    } catch (const Value& answer) {
      // A backend's answer kept as the cause of the refusal it carried.
      out += answer.dump();
      current = nullptr;
    } catch (...) {
      out += "unknown error";
      current = nullptr;
    }
  }
  return out;
}

}  // namespace trevix
