/*
 * Builds queries step by step: a builder checks its arguments, copies the query, changes the copy
 * and returns it, so a query held elsewhere stays as it was. Filters are OR-ed groups of AND-ed
 * filters, starting from one empty group, and both where() and whereAnyOf() keep that form. Values
 * compared with the document id become references on the way in. The full ordering is worked out
 * on demand by effectiveOrder(), and coversPath() decides membership from the path text alone.
 */
#include "backend/api/query.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_snapshot.h"

#include <utility>

namespace trevix {

namespace {

// NotEqual and NotIn count as inequalities too, so a filter using them can supply the implicit
// first ordering in effectiveOrder().
bool isInequality(FilterOperator op) {
  switch (op) {
    case FilterOperator::LessThan:
    case FilterOperator::LessThanOrEqual:
    case FilterOperator::GreaterThan:
    case FilterOperator::GreaterThanOrEqual:
    case FilterOperator::NotEqual:
    case FilterOperator::NotIn:
      return true;
    default:
      return false;
  }
}

bool takesList(FilterOperator op) {
  return op == FilterOperator::In || op == FilterOperator::NotIn ||
         op == FilterOperator::ArrayContainsAny;
}

[[noreturn]] void invalid(std::string message) {
  throw backendError(backend_code::kInvalidArgument, std::move(message));
}

}  // namespace

Query::Query(const CollectionReference& collection) : m_scope(collection.path()) {}

Query Query::collectionGroup(std::string_view collectionId) {
  if (collectionId.empty() || collectionId.find('/') != std::string_view::npos) {
    invalid("A collection group id must be one non-empty path segment.");
  }
  Query query;
  query.m_group = true;
  query.m_scope = std::string(collectionId);
  return query;
}

// In a plain query over "rooms", the id "r1" becomes a reference to "rooms/r1", while an id
// holding a slash is refused. A value that is already a reference passes through unchanged.
BackendValue Query::normalizedDocumentIdValue(const BackendValue& value) const {
  if (value.kind() == BackendValue::Kind::Reference) return value;
  if (value.kind() != BackendValue::Kind::String) {
    invalid("A document-id filter takes document ids or references.");
  }
  const std::string& id = value.asString();
  if (m_group) {
    // A group spans several parents, so only a full path names one document.
    return DocumentReference(id);
  }
  if (id.empty() || id.find('/') != std::string::npos) {
    invalid("\"" + id + "\" is not a document id.");
  }
  return DocumentReference(m_scope + "/" + id);
}

Query Query::where(FieldPath field, FilterOperator op, BackendValue value) const {
  if (value.isSentinel()) invalid("A filter cannot compare with a write sentinel.");
  if (takesList(op)) {
    if (value.kind() != BackendValue::Kind::List || value.asList().empty()) {
      invalid("The filter on \"" + field.dotted() + "\" needs a non-empty list.");
    }
  }
  if (field.isDocumentId()) {
    if (op == FilterOperator::ArrayContains || op == FilterOperator::ArrayContainsAny) {
      invalid("A document id is not a list.");
    }
    // Only In and NotIn get here with a list, since the array operators were refused just above.
    // Each element is normalized on its own, so one bad id rejects the whole filter.
    if (takesList(op)) {
      BackendValue::List normalized;
      for (const auto& element : value.asList()) {
        normalized.push_back(normalizedDocumentIdValue(element));
      }
      value = BackendValue(std::move(normalized));
    } else {
      value = normalizedDocumentIdValue(value);
    }
  }
  Query next = *this;
  // The filter is AND-ed into each OR group: (A) or (B), narrowed by C, becomes (A and C) or (B
  // and C). The single empty group a query starts with gives the first filter a place to go; with
  // no group at all it would be lost.
  for (auto& group : next.m_groups) group.push_back(FieldFilter{field, op, value});
  return next;
}

Query Query::where(std::string_view dottedField, FilterOperator op, BackendValue value) const {
  return where(FieldPath::fromDotted(dottedField), op, std::move(value));
}

Query Query::whereAnyOf(std::vector<std::vector<FieldFilter>> groups) const {
  if (groups.empty()) invalid("An OR filter needs at least one group.");
  // Each group goes through where() so its values are checked and normalized the same way.
  std::vector<std::vector<FieldFilter>> normalized;
  for (auto& group : groups) {
    // Starting from the same scope matters because text ids are resolved against it. The fresh
    // query has one group, so all filters of this input group gather in its front group.
    Query single = unfiltered();
    for (auto& filter : group) single = single.where(filter.field, filter.op, filter.value);
    normalized.push_back(single.m_groups.front());
  }
  Query next = *this;
  next.m_groups.clear();
  // Distributes AND over OR by pairing each existing group with each added one: two existing and
  // three added groups give six. On a query without filters, the one empty group makes the result
  // simply the added groups.
  for (const auto& existing : m_groups) {
    for (const auto& added : normalized) {
      auto combined = existing;
      combined.insert(combined.end(), added.begin(), added.end());
      next.m_groups.push_back(std::move(combined));
    }
  }
  return next;
}

Query Query::unfiltered() const {
  Query copy;
  copy.m_group = m_group;
  copy.m_scope = m_scope;
  return copy;
}

Query Query::orderBy(FieldPath field, Direction direction) const {
  Query next = *this;
  next.m_order.push_back(OrderKey{std::move(field), direction});
  return next;
}

Query Query::orderBy(std::string_view dottedField, Direction direction) const {
  return orderBy(FieldPath::fromDotted(dottedField), direction);
}

Query Query::limit(int count) const {
  if (count <= 0) invalid("A query limit must be positive.");
  Query next = *this;
  next.m_limit = count;
  next.m_limitType = LimitType::First;
  return next;
}

// Shares its count with limit(), so the later of the two calls replaces both the number and the
// end it is taken from.
Query Query::limitToLast(int count) const {
  if (count <= 0) invalid("A query limit must be positive.");
  Query next = *this;
  next.m_limit = count;
  next.m_limitType = LimitType::Last;
  return next;
}

Query Query::startAfter(std::vector<BackendValue> values) const {
  if (values.empty()) invalid("A cursor needs at least one value.");
  Query next = *this;
  next.m_cursor = QueryCursor{std::move(values), std::nullopt, std::nullopt};
  return next;
}

// Keeps the document's data beside its reference, so orderings added after this call can still
// find their values. Either form of startAfter() replaces an earlier cursor.
Query Query::startAfter(const DocumentSnapshot& document) const {
  if (!document.exists()) invalid("A query cannot start after a missing document.");
  Query next = *this;
  next.m_cursor = QueryCursor{{}, document.reference(), document.data()};
  return next;
}

std::vector<OrderKey> Query::effectiveOrder() const {
  std::vector<OrderKey> order = m_order;
  if (order.empty()) {
    for (const auto& group : m_groups) {
      for (const auto& filter : group) {
        // An inequality on the document id is passed over because the id is appended below in any
        // case.
        if (isInequality(filter.op) && !filter.field.isDocumentId()) {
          order.push_back(OrderKey{filter.field, Direction::Ascending});
          break;
        }
      }
      // The first group with a usable inequality decides; later groups add no further keys.
      if (!order.empty()) break;
    }
  }
  bool hasDocumentId = false;
  for (const auto& key : order) hasDocumentId = hasDocumentId || key.field.isDocumentId();
  if (!hasDocumentId) {
    // The id breaks ties in the direction of the key before it: ordering by "b" descending gives
    // "b" descending, then id descending. With no other key it is ascending.
    const Direction last = order.empty() ? Direction::Ascending : order.back().direction;
    order.push_back(OrderKey{FieldPath::documentId(), last});
  }
  return order;
}

// For "rooms/r1/messages/m1" the parent is "rooms/r1/messages". A plain query must match that
// whole parent, so one over "rooms" does not cover it, while a group query compares only the last
// segment, "messages".
bool Query::coversPath(std::string_view documentPath) const {
  const std::size_t slash = documentPath.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view parent = documentPath.substr(0, slash);
  if (!m_group) return parent == m_scope;
  const std::size_t parentSlash = parent.rfind('/');
  const std::string_view collectionId =
      parentSlash == std::string_view::npos ? parent : parent.substr(parentSlash + 1);
  return collectionId == m_scope;
}

}  // namespace trevix
