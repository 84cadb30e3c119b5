/*
 * Turns backend failures into RivuFoundationException and checks idempotency keys and answers.
 * exceptionFor is the translation that protectFuture and protectStream apply to what fails inside
 * them. functionResultMap and checkedIdempotencyKey throw the same exception type themselves,
 * while incompleteResult returns it as a pointer for the caller to raise. As exceptionFor returns
 * that type unchanged, a check that fails inside a protected action keeps its own code and
 * operation label.
 */
#include "gateway/core/rivu_foundation_callables.h"

#include "backend/api/callable_error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <algorithm>

namespace trevix {

namespace {

// The ASCII ranges are written out, so the locale plays no part and the bytes of a multi-byte
// UTF-8 character are refused.
bool isKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

std::string orDefault(const std::string& message, std::string_view fallback) {
  return message.empty() ? std::string(fallback) : message;
}

}  // namespace

std::exception_ptr RivuFoundationCallables::exceptionFor(const std::exception_ptr& error,
                                                         std::string operation) {
  std::string code = "unknown";
  std::string message = "The foundation operation failed unexpectedly.";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RivuFoundationException&) {
    return error;
  } catch (const CallableError& e) {
    // Operation, status and reason must all match; the reason is read only after the details
    // proved to be an object that has it. The special code matters later: RivuFailures::fromCode
    // gives activeTicketDeletion for it, but invalidState for a plain "failed-precondition".
    const Value& details = e.details();
    const bool activeTicket = operation == "archive-ticket" && e.code() == "failed-precondition" &&
                              details.is_object() && details.contains("reason") &&
                              details["reason"] == "active-ticket-deletion";
    code = activeTicket ? "active-ticket-deletion" : e.code();
    message = orDefault(e.message(), "The backend operation failed.");
  } catch (const BackendError& e) {
    code = e.code();
    message = orDefault(e.message(), "The Firebase operation failed.");
  } catch (...) {
  }
  return std::make_exception_ptr(
      RivuFoundationException(std::move(code), std::move(operation), std::move(message), error));
}

Value RivuFoundationCallables::functionResultMap(std::string_view operation, const Value& data) {
  if (!data.is_object()) {
    throw RivuFoundationException("data-loss", std::string(operation),
                                  std::string(kInvalidResponseMessage));
  }
  return data;
}

std::string RivuFoundationCallables::checkedIdempotencyKey(std::string_view key,
                                                           std::string_view operation) {
  // identifier() runs first, so an empty or overlong key fails under its label, not under
  // `operation`. The length below counts bytes after trimming: 15 letters fail, 16 pass.
  std::string trimmed = RivuFoundationPaths::identifier(key, "idempotencyKey");
  if (trimmed.size() < kMinimumIdempotencyKeyLength ||
      !std::all_of(trimmed.begin(), trimmed.end(), isKeyCharacter)) {
    throw RivuFoundationException("invalid-argument", std::string(operation),
                                  std::string(kInvalidKeyMessage));
  }
  return trimmed;
}

std::string RivuFoundationCallables::requiredIdempotencyKey(std::string_view key) {
  return checkedIdempotencyKey(key, "validate-idempotency-key");
}

std::exception_ptr RivuFoundationCallables::incompleteResult(std::string operation,
                                                             std::string message) {
  return std::make_exception_ptr(
      RivuFoundationException("data-loss", std::move(operation), std::move(message)));
}

}  // namespace trevix
