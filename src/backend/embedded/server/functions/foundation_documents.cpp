/*
 * Gives callable handlers a common base: document paths under an organization or account, checks
 * on payload fields, and conversion between stored documents and JSON maps. A handler typically
 * reads its fields through the checks, builds a path from the results and loads the document
 * through it. Input that fails a check ends in a thrown CallableError, so a value that comes back
 * can be used without testing it again. The code keeps no state; reads go through the
 * ServerContext passed in.
 */
#include "backend/embedded/server/functions/foundation_documents.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/identifiers.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/server_context.h"
#include "base/text.h"
#include "base/time.h"

#include <utility>
#include <vector>

namespace trevix::foundation {

namespace {

// Marks the text twin of a timestamp: "createdAtIso8601" is the twin of "createdAt". storedMap and
// documentOf both rely on this pairing.
constexpr std::string_view kTwinSuffix = "Iso8601";
// This limit and the two below are compared with UTF-16 lengths, not bytes.
constexpr std::size_t kMaximumDocumentPathLength = 1024;
constexpr std::size_t kMaximumTitleLength = 200;
constexpr std::size_t kMaximumDescriptionLength = 50'000;

[[noreturn]] void invalid(std::string message) {
  throw CallableError("invalid-argument", std::move(message));
}

// Null stands for both an absent key and a payload that is not an object, so callers handle the
// two alike. A key holding JSON null still yields a pointer.
const Value* payloadMemberOf(const Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Blank text passes as an empty string; judging it is left to the caller.
std::string requiredText(const Value& payload, std::string_view key) {
  const Value* value = payloadMemberOf(payload, key);
  if (!value || !value->is_string()) invalid(std::string(key) + " is required.");
  return text::trim(value->get<std::string>());
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The text must be strictly longer than the suffix, so a key that is just "Iso8601" has no twin
  // and never yields an empty field name.
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string projectMemberPath(std::string_view organizationId, std::string_view projectId,
                              std::string_view accountId) {
  return projectMembersCollection(organizationId, projectId) + "/" + std::string(accountId);
}

std::string projectMembersCollection(std::string_view organizationId, std::string_view projectId) {
  return storedPath({"organizations", organizationId, "projects", projectId, "members"});
}

std::string repositoryPath(std::string_view organizationId, std::string_view repositoryId) {
  return storedPath({"organizations", organizationId, "repositories", repositoryId});
}

std::string ticketsCollection(std::string_view organizationId, std::string_view projectId) {
  return storedPath({"organizations", organizationId, "projects", projectId, "tickets"});
}

std::string ticketDraftPath(std::string_view organizationId, std::string_view projectId,
                            std::string_view draftId) {
  return storedPath(
      {"organizations", organizationId, "projects", projectId, "ticketDrafts", draftId});
}

std::string boardCardsCollection(std::string_view organizationId, std::string_view projectId) {
  return storedPath({"organizations", organizationId, "projects", projectId, "boardCards"});
}

std::string boardEventsCollection(std::string_view organizationId, std::string_view projectId) {
  return storedPath({"organizations", organizationId, "projects", projectId, "boardEvents"});
}

std::string boardStatePath(std::string_view organizationId, std::string_view projectId) {
  return storedPath(
      {"organizations", organizationId, "projects", projectId, "projections", "board"});
}

std::string hostWorkPath(std::string_view organizationId, std::string_view projectId,
                         std::string_view ticketId) {
  return storedPath({"organizations", organizationId, "projects", projectId, "hostWork", ticketId});
}

std::string ticketNumberPath(std::string_view organizationId, std::string_view prefix) {
  return storedPath({"organizations", organizationId, "ticketNumbers", prefix});
}

std::string workPolicyPath(std::string_view organizationId) {
  return organizationPath(organizationId) + "/settings/work";
}

std::string drawerRowPath(std::string_view accountId, std::string_view projectId) {
  return storedPath({"accounts", accountId, "projectDrawer", projectId});
}

// The map carries a paired time once, as its text. With both "createdAt" and "createdAtIso8601"
// stored, only the latter appears; a timestamp without a twin is converted like other values.
Value storedMap(const DocumentData& data) {
  Value map = Value::object();
  for (const auto& [key, value] : data) {
    if (value.kind() == BackendValue::Kind::Timestamp &&
        data.count(key + std::string(kTwinSuffix))) {
      continue;
    }
    map[key] = toValue(value);
  }
  return map;
}

// The counterpart of storedMap: each twin whose text parses as a time brings back its timestamp,
// replacing a value already under the shorter key. Text that does not parse stays as it is and
// adds no timestamp.
DocumentData documentOf(const Value& map) {
  DocumentData data = documentDataFromValue(map);
  // Collected first and written after the loop, because adding keys to the map while walking it
  // would disturb the walk.
  std::vector<std::pair<std::string, Instant>> stamps;
  for (const auto& [key, value] : data) {
    if (!endsWith(key, kTwinSuffix) || value.kind() != BackendValue::Kind::String) continue;
    if (const std::optional<Instant> time = parseIso8601(value.asString())) {
      stamps.emplace_back(key.substr(0, key.size() - kTwinSuffix.size()), *time);
    }
  }
  for (auto& [key, time] : stamps) data[key] = BackendValue(time);
  return data;
}

// The result has storedMap's form, so callers must look for a paired time under its "Iso8601" key.
Value requiredDocument(ServerContext& context, const std::string& path, std::string_view message) {
  const std::optional<DocumentData> data = context.get(path);
  if (!data) throw CallableError("not-found", std::string(message));
  return storedMap(*data);
}

Value requiredOpenProject(ServerContext& context, const std::string& organizationId,
                          const std::string& projectId) {
  Value project = requiredDocument(context, projectPath(organizationId, projectId),
                                   "The project does not exist.");
  // The text twin is tested because storedMap drops the paired timestamp. An absent or empty value
  // means the project is open.
  if (!project.value("archivedAtIso8601", std::string()).empty()) {
    refuse("failed-precondition", "The project is archived.", "project-archived");
  }
  return project;
}

std::string requiredIdentifier(const Value& payload, std::string_view key) {
  std::optional<std::string> value = contract::trimmedIdentifier(requiredText(payload, key));
  if (!value) invalid(std::string(key) + " is not a valid document identity.");
  return std::move(*value);
}

// The comparison is exact, with no trimming or change of case, and an empty list of names refuses
// every value.
std::string requiredName(std::string_view value, std::string_view key,
                         std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (name == value) return std::string(name);
  }
  invalid(std::string(key) + " is invalid.");
}

// Only an absent or null field gives none; a value that is present but malformed is refused, not
// ignored.
std::optional<std::string> optionalIdentifier(const Value& payload, std::string_view key) {
  const Value* value = payloadMemberOf(payload, key);
  if (!value || value->is_null()) return std::nullopt;
  return requiredIdentifier(payload, key);
}

// The length is measured after trimming, in UTF-16 units, so an emoji outside the basic plane
// counts as two.
std::string requiredDisplayName(std::string_view value, std::string_view key, std::size_t maximum) {
  std::string name = text::trim(value);
  if (name.empty() || text::utf16Length(name) > maximum) {
    invalid(std::string(key) + " is outside supported limits.");
  }
  return name;
}

std::string requiredTicketPrefix(std::string_view value) {
  // Trimming and upper-casing come before the rule, so " ab1 " is accepted as "AB1", while "1AB"
  // fails for its leading digit. One to twelve characters fit.
  const std::string prefix = text::toUpper(text::trim(value));
  const text::Regex rule("^[A-Z][A-Z0-9]{0,11}$");
  if (!rule.fullMatch(prefix)) invalid("The ticket prefix is invalid.");
  return prefix;
}

// Returns the path with forward slashes and no empty segments: "src\app//ui/" becomes
// "src/app/ui".
std::string requiredRelativePath(std::string_view value) {
  std::string path = text::trim(value);
  // Must precede the checks below, so that a leading backslash is refused like a leading slash and
  // "..\x" is split into its segments.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const auto refused = [] { invalid("The project root path must remain inside the repository."); };
  if (path.empty() || text::utf16Length(path) > kMaximumDocumentPathLength || path.front() == '/') {
    refused();
  }
  const std::vector<std::string> segments = text::split(path, '/', text::EmptyParts::drop);
  if (segments.empty()) refused();
  for (const std::string& segment : segments) {
    // A lone "." is accepted as the root itself, but "./src" is refused. Whole segments are
    // compared, so ".gitignore" passes.
    if (segment == ".." || segment == ".git" || (segment == "." && segments.size() > 1)) {
      refused();
    }
  }
  std::string normalized;
  for (const std::string& segment : segments) {
    if (!normalized.empty()) normalized += '/';
    normalized += segment;
  }
  return normalized;
}

// Blank text counts as absent, so a caller never receives an empty string; a value of another type
// is refused.
std::optional<std::string> optionalText(const Value& payload, std::string_view key) {
  const Value* value = payloadMemberOf(payload, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) invalid(std::string(key) + " must be text.");
  std::string trimmed = text::trim(value->get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool optionalFlag(const Value& payload, std::string_view key, bool fallback) {
  const Value* value = payloadMemberOf(payload, key);
  if (!value || value->is_null()) return fallback;
  // Nothing is coerced: the text "true" or the number 1 is refused.
  if (!value->is_boolean()) invalid(std::string(key) + " must be true or false.");
  return value->get<bool>();
}

std::string requiredTicketTitle(const Value& value) {
  // A value that is not text becomes empty here and so meets the same refusal as a blank title.
  std::string title = value.is_string() ? text::trim(value.get<std::string>()) : "";
  if (title.empty() || text::utf16Length(title) > kMaximumTitleLength) {
    invalid("The ticket fields are outside supported limits.");
  }
  return title;
}

// Unlike the title, a description may be null or blank; both give an empty string.
std::string ticketDescription(const Value& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) invalid("The ticket fields are outside supported limits.");
  std::string description = text::trim(value.get<std::string>());
  if (text::utf16Length(description) > kMaximumDescriptionLength) {
    invalid("The ticket fields are outside supported limits.");
  }
  return description;
}

namespace {

// A coroutine with the handler and payload as value parameters, so its frame owns them. The
// context is only referenced and must outlive the task. An exception from the handler is held in
// the task and reaches whoever awaits it.
QCoro::Task<Value> answered(SynchronousHandler handler, ServerContext& context, Value payload) {
  co_return handler(context, payload);
}

}  // namespace

// Lets a plain function serve where the registry expects a task. The registered lambda is not a
// coroutine itself; it copies the handler into the one above, so the running task does not depend
// on the lambda's capture.
void addCallable(FunctionRegistry& registry, std::string name, SynchronousHandler handler,
                 bool idempotent) {
  registry.addCallable(
      std::move(name),
      [handler](ServerContext& context, Value data) {
        return answered(handler, context, std::move(data));
      },
      CallableOptions{.idempotent = idempotent});
}

// Always throws. The reason travels in the error's details, as in {"reason": "project-archived"},
// so a client can tell apart refusals that share a status code.
void refuse(std::string code, std::string message, std::string reason) {
  throw CallableError(std::move(code), std::move(message), Value{{"reason", std::move(reason)}});
}

}  // namespace trevix::foundation
