/*
 * Checks a preview surface declaration, merges it into the project's stored surface document and
 * keeps the answer under the caller's idempotency key. The request is first turned into one
 * declaration value, which is then both compared with the stored fields and copied over them. A
 * key that was answered before returns early, ahead of the project lookup. Otherwise the surface
 * is written if it changed, and the answer is recorded in the ledger either way.
 */
#include "backend/embedded/server/functions/preview_surface_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/preview_surface_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// The text limits count UTF-16 code units, not bytes, since boundedText measures that way.
constexpr std::size_t kMaximumSurfaceNameLength = 120;
constexpr std::size_t kMaximumSurfacePathLength = 1024;
constexpr std::size_t kMaximumPresentationLength = 64;
constexpr std::size_t kMaximumEnvironmentKeys = 200;
constexpr std::int64_t kMaximumViewport = 100000;
// An adapter key must be listed here, spelled exactly so, or declarationOf refuses it.
constexpr std::array<std::string_view, 3> kAdapterKeys = {"flutter", "flutterWeb", "web"};
// What the surface declares; a repeat of the same declaration keeps its revision.
constexpr std::array<std::string_view, 9> kDeclaration = {"name",
                                                          "adapterKey",
                                                          "rootPath",
                                                          "entrypoint",
                                                          "presentation",
                                                          "preferredViewportWidth",
                                                          "preferredViewportHeight",
                                                          "configuration",
                                                          "environmentVariableKeys"};

// Never returns, so the checks below can call it as a guard and go on without an else branch.
[[noreturn]] void invalidSurfaceField(std::string_view key) {
  throw CallableError(std::string(backend_code::kInvalidArgument),
                      "\"" + std::string(key) + "\" is missing or invalid.");
}

// Empty text passes; a caller that needs a value tests for that itself, as declarationOf does for
// the name.
std::string boundedText(const std::string& value, std::string_view key, std::size_t maximum) {
  if (text::utf16Length(value) > maximum || value.find('\0') != std::string::npos)
    invalidSurfaceField(key);
  return value;
}

// A path inside the repository: relative, without "..", "\" or NUL. "." names its root.
std::string checkedSurfacePath(const std::string& given, std::string_view key, bool required) {
  std::string path = boundedText(given, key, kMaximumSurfacePathLength);
  if (path.empty()) {
    // An optional path stays "", which declarationOf turns into null.
    if (required) invalidSurfaceField(key);
    return path;
  }
  if (path.front() == '/' || path.find('\\') != std::string::npos) invalidSurfaceField(key);
  // Whole segments are compared, so "a/../b" is refused while "a..b/c" passes.
  for (const std::string& segment : text::split(path, '/', text::EmptyParts::keep)) {
    if (segment == "..") invalidSurfaceField(key);
  }
  return path;
}

// Null when not given, otherwise 1 to 100000 inclusive; 0 is refused, not read as "none".
Value viewport(const std::optional<std::int64_t>& given, std::string_view key) {
  if (!given) return nullptr;
  if (*given < 1 || *given > kMaximumViewport) invalidSurfaceField(key);
  return *given;
}

// Keeps the first of each repeated name in the order given: "B", "A", "B" becomes "B", "A". The
// limit counts the entries before repeats are dropped. The order is stored and compared, so
// listing the same names differently counts as a new declaration.
Value environmentKeys(const std::vector<std::string>& given) {
  Value keys = Value::array();
  if (given.size() > kMaximumEnvironmentKeys) invalidSurfaceField("environmentVariableKeys");
  const text::Regex name("^[A-Za-z_][A-Za-z0-9_]*$");
  for (const std::string& entry : given) {
    if (!name.fullMatch(entry)) invalidSurfaceField("environmentVariableKeys");
    if (std::find(keys.begin(), keys.end(), entry) == keys.end()) keys.push_back(entry);
  }
  return keys;
}

// Normalises as well as checks: an omitted entrypoint or presentation and an empty one both become
// null, so switching between the two does not raise the revision.
Value declarationOf(const contract::UpsertPreviewSurface::Request& request) {
  const std::string name = boundedText(request.name, "name", kMaximumSurfaceNameLength);
  if (name.empty()) invalidSurfaceField("name");
  const std::string& adapterKey = request.adapterKey;
  if (std::find(kAdapterKeys.begin(), kAdapterKeys.end(), adapterKey) == kAdapterKeys.end()) {
    invalidSurfaceField("adapterKey");
  }
  const std::string entrypoint =
      checkedSurfacePath(request.entrypoint.value_or(""), "entrypoint", false);
  const std::string presentation =
      boundedText(request.presentation.value_or(""), "presentation", kMaximumPresentationLength);
  // Every declared field is present, null where nothing was given, so copying this over a stored
  // surface also clears what the new declaration leaves out.
  return Value{
      {"name", name},
      {"adapterKey", adapterKey},
      {"rootPath", checkedSurfacePath(request.rootPath, "rootPath", true)},
      {"entrypoint", entrypoint.empty() ? Value(nullptr) : Value(entrypoint)},
      {"presentation", presentation.empty() ? Value(nullptr) : Value(presentation)},
      {"preferredViewportWidth",
       viewport(request.preferredViewportWidth, "preferredViewportWidth")},
      {"preferredViewportHeight",
       viewport(request.preferredViewportHeight, "preferredViewportHeight")},
      {"configuration", request.configuration},
      {"environmentVariableKeys", environmentKeys(request.environmentVariableKeys)},
  };
}

// A stored field that is missing equals a declared null. The key list and declarationOf must stay
// in step: at() throws for a listed key the declaration lacks, and a field added only there could
// change without the change being noticed.
bool sameDeclaration(const Value& stored, const Value& declaration) {
  for (const std::string_view key : kDeclaration) {
    const auto it = stored.find(key);
    const Value current = it == stored.end() ? Value(nullptr) : *it;
    if (current != declaration.at(key)) return false;
  }
  return true;
}

contract::UpsertPreviewSurface::Answer upsertPreviewSurface(
    ServerContext& context, contract::UpsertPreviewSurface::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string& projectId = request.projectId;
  std::string surfaceId = request.surfaceId.value_or("");
  const std::string& idempotencyKey = request.idempotencyKey;
  // Runs before the membership and ledger checks, so even a retry must carry a valid declaration
  // to get its answer.
  const Value declaration = declarationOf(request);
  const std::string accountId = requireActiveMember(context, organizationId);

  // The account is part of the key, so two members who pick the same idempotency key do not get
  // each other's answers.
  const IdempotencyLedger::Key key{"upsertPreviewSurface", accountId, idempotencyKey};
  if (std::optional<Value> answered = context.ledger().answer(key)) {
    Value again = std::move(*answered);
    // Only this flag sets the repeat apart from the first answer; the surface in it is the one
    // recorded then, not the one stored now.
    again["idempotent"] = true;
    return contract::UpsertPreviewSurface::Answer::fromMap(again);
  }
  const std::string project = storedPath({"organizations", organizationId, "projects", projectId});
  if (!context.get(project)) {
    throw CallableError(std::string(backend_code::kNotFound), "This project does not exist.");
  }
  // The id is drawn after the ledger lookup, so a retry without an id gets the surface made first
  // and not a second one.
  if (surfaceId.empty()) surfaceId = uuidV4();
  const std::string path = project + "/previewSurfaces/" + surfaceId;
  const std::optional<DocumentData> existing = context.get(path);
  const std::string now = context.clock().now().toIso8601();

  Value surface = existing ? toValue(*existing) : Value::object();
  // Only a non-empty string means archived; the null written below on each change reads as live.
  const bool archived = surface.contains("archivedAtIso8601") &&
                        surface["archivedAtIso8601"].is_string() &&
                        !surface["archivedAtIso8601"].get<std::string>().empty();
  // An archived surface declared again with the same fields still counts as changed, as the write
  // is what brings it back.
  const bool unchanged = existing && !archived && sameDeclaration(surface, declaration);
  if (!unchanged) {
    // A missing or non-integer revision counts as 0, so a new surface gets 1 and a stored 4
    // becomes 5.
    const Value revision = surface.value("revision", Value(0));
    surface["id"] = surfaceId;
    surface["organizationId"] = organizationId;
    surface["projectId"] = projectId;
    // Only the declared fields are replaced; others in the stored document stay, because the
    // surface started as a copy of it.
    for (const auto& [field, value] : declaration.items()) surface[field] = value;
    surface["revision"] = (revision.is_number_integer() ? revision.get<std::int64_t>() : 0) + 1;
    if (!existing) {
      surface["createdAtIso8601"] = now;
      surface["createdByAccountId"] = accountId;
    }
    surface["updatedAtIso8601"] = now;
    surface["archivedAtIso8601"] = nullptr;  // declared again: live again
    surface.erase("archivedAt");
    context.set(path, documentDataFromValue(surface));
  }
  contract::UpsertPreviewSurface::Answer answer{.surface = surface};
  // The record commits with the surface, or neither does.
  const Value recorded = answer.toMap();
  // Runs for an unchanged surface too, so a retry with this key is answered from the ledger even
  // when no surface was written.
  context.commit([&] { context.ledger().record(key, recorded); });
  return answer;
}

}  // namespace

FunctionModule previewSurfaceFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::UpsertPreviewSurface>(&upsertPreviewSurface);
  };
}

}  // namespace trevix
