/*
 * Turns account, document and failure details into the shared terms of project chat. Account
 * lookups go through currentAccountId(), so a stream key cannot be built while nobody is signed
 * in. Failures take one of two paths: stream errors pass through translateBackendError() and
 * callable errors through conversationFailures(). Both end in projectConversationError(), which
 * adds a default text when the failure brings none. The reference, validation and normalisation
 * helpers are static and read no state of the object.
 */
#include "gateway/conversation/rivu_conversation_calls.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

namespace {

// Both members are views, so a row must point at text that outlives the table, as string literals
// do.
struct DefaultMessage {
  std::string_view code;
  std::string_view message;
};

// Searched from the top by defaultMessageFor(). A code without a row here gets that method's
// general sentence, so a new code works without one but shows less specific text.
constexpr DefaultMessage kDefaultMessages[] = {
    {backend_code::kUnauthenticated, "Sign in again to use project chat."},
    {backend_code::kPermissionDenied, "You no longer have access to this project conversation."},
    {backend_code::kFailedPrecondition, "This project conversation is not ready for that action."},
    {"selected-agent-backend-unavailable",
     "The selected AI provider is unavailable. Choose another AI mode or make that provider "
     "ready on this Mac."},
    {backend_code::kAlreadyExists, "That message was already used for a different request."},
    {backend_code::kResourceExhausted, "This conversation is still handling its previous message."},
    {backend_code::kAborted,
     "This conversation moved to another host. Trevix Rivu will refresh it."},
    {backend_code::kNotFound, "This conversation is no longer available."},
    {backend_code::kUnavailable, "Project chat is temporarily unavailable."},
    {backend_code::kDataLoss, "Trevix Rivu received an incomplete conversation record."},
};

}  // namespace

// The backend must not be null. m_functions is read through m_backend because the parameter has
// already been moved from, which relies on m_backend being declared before it in the class.
RivuConversationCalls::RivuConversationCalls(
    std::shared_ptr<Backend> backend, std::shared_ptr<RivuProjectConversationRegistries> registries)
    : m_backend(std::move(backend)),
      m_registries(std::move(registries)),
      m_functions(m_backend->services().functions) {}

std::string RivuConversationCalls::currentAccountId() const {
  const std::optional<AuthUser> user = m_backend->authentication().currentUser();
  // A missing user and a uid of only spaces both become an empty string here, so one check covers
  // both.
  std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) {
    throw RivuFoundationException(std::string(backend_code::kUnauthenticated),
                                  "project-conversation", "Sign in to use project chat.");
  }
  return uid;
}

// The uid keeps streams of the same document apart when the account changes. App "a", database
// "d", uid "u" and path "p/q" give "a/d/u/p/q". Throws as currentAccountId() does when nobody is
// signed in.
std::string RivuConversationCalls::documentStreamKey(const DocumentReference& document) const {
  const BackendIdentity& identity = m_backend->identity();
  return identity.appName + "/" + identity.databaseId + "/" + currentAccountId() + "/" +
         document.path();
}

// The conversation id passes through the identifier check under its own field name; the
// organization and project ids are handed to the project path.
DocumentReference RivuConversationCalls::conversationReference(std::string_view conversationId,
                                                               std::string_view organizationId,
                                                               std::string_view projectId) {
  const DocumentReference project = RivuFoundationPaths::project(organizationId, projectId);
  return project.collection("conversations")
      .document(RivuFoundationPaths::identifier(conversationId, "conversationId"));
}

CollectionReference RivuConversationCalls::messagesReference(std::string_view conversationId,
                                                             std::string_view organizationId,
                                                             std::string_view projectId) {
  return conversationReference(conversationId, organizationId, projectId).collection("messages");
}

// The returned view points at a string literal, so callers may keep it after the code they passed
// is gone.
std::string_view RivuConversationCalls::defaultMessageFor(std::string_view code) {
  for (const DefaultMessage& entry : kDefaultMessages) {
    if (entry.code == code) return entry.message;
  }
  return "Trevix Rivu could not update this project conversation.";
}

std::exception_ptr RivuConversationCalls::projectConversationError(
    std::string code, std::string operation, std::optional<std::string> message,
    std::exception_ptr cause) {
  // The text must be settled before the next statement moves the code away, since the default text
  // is looked up by that code. A message that is present wins even when it is empty; callers that
  // want the default pass no message.
  std::string text = message ? std::move(*message) : std::string(defaultMessageFor(code));
  return std::make_exception_ptr(RivuFoundationException(std::move(code), std::move(operation),
                                                         std::move(text), std::move(cause)));
}

std::exception_ptr RivuConversationCalls::translateBackendError(const std::exception_ptr& error,
                                                                const std::string& operation) {
  try {
    // A null error skips the rethrow, which would be undefined for it, and is returned as null.
    if (error) std::rethrow_exception(error);
  } catch (const BackendError& e) {
    return projectConversationError(e.code(), operation, std::nullopt, error);
  } catch (...) {
  }
  return error;
}

std::exception_ptr RivuConversationCalls::translateCallableError(const CallableError& error,
                                                                 std::exception_ptr cause,
                                                                 std::string operation) {
  std::string code = error.code();
  const Value& details = error.details();
  if (details.is_object()) {
    const auto reason = details.find("reason");
    if (reason != details.end()) {
      const std::string reasonText =
          reason->is_string() ? reason->get<std::string>() : reason->dump();
      // Just these two reasons replace the callable's code; with any other, the code stays as
      // reported. A reason that is not a string is compared by its dumped form, which matches
      // neither.
      if (reasonText == "selected-agent-backend-unavailable" || reasonText == "ticket-handoff") {
        code = reasonText;
      }
    }
  }
  // A blank message is left absent so that the default text of the final code applies, after a
  // reason may have replaced it. "ticket-handoff" has no row in the table and then gets the
  // general sentence.
  std::optional<std::string> message;
  if (!text::isBlank(error.message())) message = text::trim(error.message());
  return projectConversationError(std::move(code), std::move(operation), std::move(message),
                                  std::move(cause));
}

internal::FailureTranslation RivuConversationCalls::conversationFailures(std::string operation) {
  // The translation owns a copy of the operation, so it can be run after this method has returned.
  // It must be given a real failure, as rethrowing a null one is undefined.
  return [operation = std::move(operation)](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CallableError& error) {
      return translateCallableError(error, failure, operation);
    } catch (const FieldReadError&) {
      return projectConversationError(std::string(backend_code::kDataLoss), operation, std::nullopt,
                                      failure);
    } catch (...) {
    }
    return failure;
  };
}

// For the name "conversationId", a blank value fails under "validate-conversationId" with
// "conversationId is required."
std::string RivuConversationCalls::requiredValue(std::string_view value, std::string_view name) {
  std::string trimmed = text::trim(value);
  if (trimmed.empty()) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  "validate-" + std::string(name),
                                  std::string(name) + " is required.");
  }
  return trimmed;
}

DocumentData RivuConversationCalls::normalizeTimestamps(DocumentData data) {
  for (const std::string_view key : kTimestampKeys) {
    const auto stored = data.find(key);
    // Values of another kind are left alone, so a field already stored as text is not converted.
    if (stored == data.end() || stored->second.kind() != BackendValue::Kind::Timestamp) continue;
    const std::string twinKey = std::string(key) + "Iso8601";
    const auto twin = data.find(twinKey);
    // A twin of another kind than string counts as having no text and is overwritten below.
    const bool hasText = twin != data.end() && twin->second.kind() == BackendValue::Kind::String &&
                         !twin->second.asString().empty();
    if (hasText) continue;
    // The text is made before the map is written to, because adding the twin may invalidate the
    // iterator. A "createdAt" timestamp stays in place and gains "createdAtIso8601" beside it.
    const std::string iso = stored->second.asTimestamp().toIso8601();
    data[twinKey] = BackendValue(iso);
  }
  return data;
}

std::optional<std::string> RivuConversationCalls::normalizedOptional(
    const std::optional<std::string>& value) {
  // " hi " becomes "hi", while "   " becomes absent, so callers need not tell blank from missing.
  if (!value || text::isBlank(*value)) return std::nullopt;
  return text::trim(*value);
}

}  // namespace trevix
