/*
 * Supplies what the families share around a backend call: finding the signed-in account, cleaning
 * the texts to be sent, and turning failures into RivuFoundationException. The text checks return
 * the cleaned value, so callers must send the result and not their input. A refused text leaves
 * through fail as "invalid-argument" before a request exists. Failures of the call itself pass
 * through the translation built by foundationFailures.
 */
#include "gateway/foundation/foundation_family.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"

#include <utility>

namespace trevix {

namespace {

// Counted in UTF-16 units on the trimmed path, before empty segments are dropped; exactly 1024
// still passes.
constexpr std::size_t kFoundationMaximumPathLength = 1024;

}  // namespace

RivuFoundationFamily::RivuFoundationFamily(std::shared_ptr<Backend> backend, Clock& clock,
                                           std::shared_ptr<RivuReadTelemetry> telemetry)
    : m_backend(std::move(backend)), m_clock(clock), m_telemetry(std::move(telemetry)) {}

void RivuFoundationFamily::fail(std::string code, std::string operation, std::string message,
                                std::exception_ptr cause) {
  throw RivuFoundationException(std::move(code), std::move(operation), std::move(message),
                                std::move(cause));
}

std::string RivuFoundationFamily::currentAccountId() const {
  const std::optional<AuthUser> user = m_backend->authentication().currentUser();
  // A uid of blanks alone trims to empty and so counts as signed out.
  std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) {
    fail("unauthenticated", "resolve-current-account",
         "An authenticated Trevix Rivu account is required.");
  }
  return uid;
}

Value RivuFoundationFamily::normalizeTimestamps(const DocumentData& data) {
  Value map = toValue(data);
  for (const std::string_view key : kTimestampKeys) {
    const std::string twin = std::string(key) + "Iso8601";
    const auto stored = data.find(twin);
    // Kinds are read from the stored data, not from the converted map. A createdAt timestamp with
    // createdAtIso8601 missing, empty or not a string gets a new twin; a non-empty text twin is
    // kept even if it differs from the timestamp.
    const bool filled = stored != data.end() &&
                        stored->second.kind() == BackendValue::Kind::String &&
                        !stored->second.asString().empty();
    const auto stamp = data.find(key);
    if (filled || stamp == data.end() || stamp->second.kind() != BackendValue::Kind::Timestamp) {
      continue;
    }
    map[twin] = stamp->second.asTimestamp().toIso8601();
  }
  return map;
}

std::string RivuFoundationFamily::requiredFoundationDisplayName(std::string_view value,
                                                                std::string_view field,
                                                                std::size_t maximum) {
  std::string trimmed = text::trim(value);
  // The limit is in UTF-16 units, not bytes: "é" counts as one, and an emoji outside the basic
  // plane as two.
  const std::size_t length = text::utf16Length(trimmed);
  if (length == 0 || length > maximum) {
    fail("invalid-argument", "validate-" + std::string(field),
         std::string(field) + " is outside supported limits.");
  }
  return trimmed;
}

std::string RivuFoundationFamily::requiredTicketPrefix(std::string_view value) {
  // Trimming and upper-casing come before the match, so " ab1 " is accepted as "AB1", while "1AB"
  // or anything over 12 characters is refused.
  std::string prefix = text::toUpper(text::trim(value));
  if (!text::Regex("^[A-Z][A-Z0-9]{0,11}$").fullMatch(prefix)) {
    fail("invalid-argument", "validate-ticket-prefix", "The ticket prefix is invalid.");
  }
  return prefix;
}

std::string RivuFoundationFamily::requiredRepositoryRelativePath(std::string_view value) {
  std::string path = text::trim(value);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const auto refuse = [] {
    fail("invalid-argument", "validate-project-root-path",
         "The project root path must remain inside the repository.");
  };
  const std::size_t length = text::utf16Length(path);
  // Backslashes are already slashes here, so "\srv" is refused like "/srv". The length test must
  // stay first: front() on an empty string is undefined.
  if (length == 0 || length > kFoundationMaximumPathLength || path.front() == '/') refuse();
  const std::vector<std::string> segments = text::split(path, '/', text::EmptyParts::drop);
  if (segments.empty()) refuse();
  std::string normalized;
  for (const std::string& segment : segments) {
    // A lone "." is accepted and names the repository root, but "./src" is refused. Empty segments
    // were dropped by the split, so "src\app//ui/" comes out as "src/app/ui".
    if (segment == ".." || segment == ".git" || (segment == "." && segments.size() > 1)) refuse();
    if (!normalized.empty()) normalized += '/';
    normalized += segment;
  }
  return normalized;
}

std::shared_ptr<DocumentStore> RivuFoundationFamily::documents() const {
  return m_backend->services().documents;
}

std::shared_ptr<CallableFunctions> RivuFoundationFamily::functions() const {
  return m_backend->services().functions;
}

internal::FailureTranslation RivuFoundationFamily::foundationFailures(std::string operation) {
  return [operation = std::move(operation)](const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is told apart. A field that cannot be
    // read means a broken answer and becomes data-loss, with the original kept as cause;
    // everything else is left to exceptionFor.
    try {
      std::rethrow_exception(error);
    } catch (const FieldReadError&) {
      return std::make_exception_ptr(RivuFoundationException(
          std::string(backend_code::kDataLoss), operation,
          std::string(RivuFoundationCallables::kInvalidResponseMessage), error));
    } catch (...) {
      return RivuFoundationCallables::exceptionFor(error, operation);
    }
  };
}

}  // namespace trevix
