#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace trevix {

// A failure reported by the backend's client services, with the backend's kebab-case status code
// ("permission-denied", "not-found", "aborted", ...) and a sentence.
class BackendError : public Error {
 public:
  BackendError(std::string code, std::string message, std::exception_ptr cause = nullptr);
};

namespace backend_code {
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kInvalidArgument = "invalid-argument";
inline constexpr std::string_view kDeadlineExceeded = "deadline-exceeded";
inline constexpr std::string_view kNotFound = "not-found";
inline constexpr std::string_view kAlreadyExists = "already-exists";
inline constexpr std::string_view kPermissionDenied = "permission-denied";
inline constexpr std::string_view kResourceExhausted = "resource-exhausted";
inline constexpr std::string_view kFailedPrecondition = "failed-precondition";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kOutOfRange = "out-of-range";
inline constexpr std::string_view kUnimplemented = "unimplemented";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kDataLoss = "data-loss";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
}  // namespace backend_code

// Shorthand for throwing: `throw backendError(backend_code::kNotFound, "...")`.
BackendError backendError(std::string_view code, std::string message);

}  // namespace trevix
