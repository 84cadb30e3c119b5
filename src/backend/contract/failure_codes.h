#pragma once

// The backend's status codes: what a callable or a client service fails with, kebab-case as the
// backend spells them. Both halves name them here, never as literals.

#include <string_view>

namespace trevix::backend_code {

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

}  // namespace trevix::backend_code
