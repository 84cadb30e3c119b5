// The foundation gateway's generic reads of an organization's documents by relative path.

#include "gateway/foundation/database.h"

#include "backend/api/backend.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

namespace {

// Counts only the segments of the relative path, not those of the organization's own path.
constexpr std::size_t kMaximumSegments = 40;
// The refusal text in listOrganizationDatabaseCollection repeats this number and has to change
// with it.
constexpr int kMaximumPageSize = 100;

// Starting from object() makes a document without fields come out with an empty object as its data
// and not with null.
Value databaseEntryOf(const DocumentSnapshot& document) {
  Value data = Value::object();
  for (const auto& [key, value] : document.data()) {
    data[key] = RivuFoundationDatabase::jsonOfStoredValue(value);
  }
  return Value{{"id", document.id()}, {"path", document.reference().path()}, {"data", data}};
}

}  // namespace

RivuFoundationDatabase::RivuFoundationDatabase(std::shared_ptr<Backend> backend, Clock& clock,
                                               std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

// Converts for reading only. Timestamps, references and plain strings all become strings, so the
// stored kind cannot be recovered from the result. Maps and lists are converted item by item
// through recursion, and empty ones stay an empty object or array.
Value RivuFoundationDatabase::jsonOfStoredValue(const BackendValue& value) {
  switch (value.kind()) {
    case BackendValue::Kind::Null:
      return nullptr;
    case BackendValue::Kind::Boolean:
      return value.asBool();
    case BackendValue::Kind::Integer:
      return value.asInteger();
    case BackendValue::Kind::Real:
      return value.asReal();
    case BackendValue::Kind::String:
      return value.asString();
    case BackendValue::Kind::Timestamp:
      return value.asTimestamp().toIso8601();
    case BackendValue::Kind::GeoPoint:
      return Value{{"latitude", value.asGeoPoint().latitude},
                   {"longitude", value.asGeoPoint().longitude}};
    case BackendValue::Kind::Reference:
      return value.asReference().path();
    case BackendValue::Kind::Bytes:
      // Reports the size in place of the content: twelve bytes become "<binary 12 bytes>".
      return "<binary " + std::to_string(value.asBytes().data.size()) + " bytes>";
    case BackendValue::Kind::Map: {
      Value map = Value::object();
      for (const auto& [key, item] : value.asMap()) map[key] = jsonOfStoredValue(item);
      return map;
    }
    case BackendValue::Kind::List: {
      Value list = Value::array();
      for (const BackendValue& item : value.asList()) list.push_back(jsonOfStoredValue(item));
      return list;
    }
    case BackendValue::Kind::ServerTimestamp:
      return "serverTimestamp";
    case BackendValue::Kind::DeleteField:
      return "deleteField";
  }
  // Reached only by a kind that no case covers. As the switch has no default label, compilers that
  // warn about incomplete switches will point out a newly added kind.
  return nullptr;
}

// Turns a relative path into a full one that begins with the organization's path, and checks that
// it has the shape of a document or of a collection, as the flag asks.
std::string RivuFoundationDatabase::confinedOrganizationPath(const std::string& organizationId,
                                                             std::string_view relativePath,
                                                             bool document) {
  const std::string operation = "organization-database-path";
  const std::string organization = RivuFoundationPaths::organization(organizationId).path();
  const std::string trimmed = text::trim(relativePath);
  // An empty path means the organization's own document. No collection sits at that place, so a
  // listing has to name one.
  if (trimmed.empty()) {
    if (document) return organization;
    fail("invalid-argument", operation, "A relative organization database path is required.");
  }
  const std::vector<std::string> segments = text::split(trimmed, '/');
  // Collections and documents alternate below the organization, so the parity of the count tells
  // them apart: "projects" has one segment and is a collection, "projects/p1" has two and is a
  // document.
  bool valid = segments.size() <= kMaximumSegments && segments.size() % 2 == (document ? 0 : 1);
  std::string joined;
  for (const std::string& segment : segments) {
    // Empty and dot segments are refused so that the path cannot be read as leading elsewhere. The
    // result is gathered over the loop and reported once; joined is returned only if every segment
    // passed.
    valid = valid && !segment.empty() && segment != "." && segment != "..";
    joined += "/" + segment;
  }
  if (!valid) {
    fail("invalid-argument", operation,
         document ? "The relative path must identify a document."
                  : "The relative path must identify a collection.");
  }
  return organization + joined;
}

QCoro::Task<std::optional<Value>> RivuFoundationDatabase::readOrganizationDatabaseDocument(
    std::string organizationId, std::string relativePath) {
  const std::string operation = "read-organization-database-document";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  // The path is checked before the store is asked, so a refused path costs no read.
  const DocumentReference document(confinedOrganizationPath(organizationId, relativePath, true));
  std::shared_ptr<DocumentStore> store = documents();
  auto read = [store, document] { return store->get(document, Source::Server); };
  QCoro::Task<DocumentSnapshot> reading =
      RivuFoundationCallables::protectFuture(operation, std::move(read));
  const DocumentSnapshot snapshot = co_await std::move(reading);
  // Absence gives nullopt, while a failed read throws from the await above.
  if (!snapshot.exists()) co_return std::nullopt;
  co_return databaseEntryOf(snapshot);
}

QCoro::Task<Value> RivuFoundationDatabase::listOrganizationDatabaseCollection(
    std::optional<std::string> cursorDocumentId, std::string organizationId, int limit,
    std::string relativePath) {
  const std::string operation = "list-organization-database-collection";
  // Refuses a limit out of range where searchTickets would clamp it.
  if (limit < 1 || limit > kMaximumPageSize) {
    fail("invalid-argument", operation, "Database pages may contain 1 to 100 documents.");
  }
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  const CollectionReference collection(
      confinedOrganizationPath(organizationId, relativePath, false));
  std::optional<std::string> cursor =
      cursorDocumentId ? std::optional(text::trim(*cursorDocumentId)) : std::nullopt;
  // A blank cursor counts as none and gives the first page.
  if (cursor && cursor->empty()) cursor.reset();
  if (cursor) cursor = RivuFoundationPaths::identifier(*cursor, "cursorId");
  std::shared_ptr<DocumentStore> store = documents();
  Query query = Query(collection).orderBy(FieldPath::documentId());
  // Costs one extra read per continued page: the document named by the cursor has to exist still,
  // otherwise the caller gets "not-found" and not a page. The bare id is enough for startAfter
  // because the id is the only sort key.
  if (cursor) {
    const DocumentReference after = collection.document(*cursor);
    auto read = [store, after] { return store->get(after, Source::Server); };
    QCoro::Task<DocumentSnapshot> reading =
        RivuFoundationCallables::protectFuture(operation, std::move(read));
    const DocumentSnapshot found = co_await std::move(reading);
    if (!found.exists()) {
      fail("not-found", operation, "The database page cursor no longer exists.");
    }
    query = query.startAfter({BackendValue(*cursor)});
  }
  // One document more than asked for shows whether another page follows; it is not returned.
  query = query.limit(limit + 1);
  auto list = [store, query] { return store->get(query, Source::Server); };
  QCoro::Task<QuerySnapshot> listing =
      RivuFoundationCallables::protectFuture(operation, std::move(list));
  const QuerySnapshot snapshot = co_await std::move(listing);
  // From here on this name hides the inherited documents(), which is why the store was fetched
  // earlier.
  Value documents = Value::array();
  bool hasMore = false;
  std::string lastId;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (static_cast<int>(documents.size()) == limit) {
      hasMore = true;
      break;
    }
    documents.push_back(databaseEntryOf(document));
    lastId = document.id();
  }
  // The next cursor is the last returned id, or null on the final page. With a limit of 2 and
  // documents a, b and c, the first page returns a and b with cursor b.
  co_return Value{{"collectionPath", collection.path()},
                  {"documents", std::move(documents)},
                  {"hasMore", hasMore},
                  {"nextAfterDocumentId", hasMore && !lastId.empty() ? Value(lastId) : Value()}};
}

}  // namespace trevix
