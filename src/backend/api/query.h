#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/document_reference.h"
#include "backend/api/field_path.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class DocumentSnapshot;

enum class FilterOperator {
  Equal,
  NotEqual,
  LessThan,
  LessThanOrEqual,
  GreaterThan,
  GreaterThanOrEqual,
  ArrayContains,
  ArrayContainsAny,
  In,
  NotIn,
};

struct FieldFilter {
  FieldPath field;
  FilterOperator op;
  BackendValue value;
};

enum class Direction { Ascending, Descending };

struct OrderKey {
  FieldPath field;
  Direction direction = Direction::Ascending;
};

// Where a query starts: after these values of its orderings (a prefix of them), or after a
// document, whose values for the orderings are taken when the query runs.
struct QueryCursor {
  std::vector<BackendValue> values;
  std::optional<DocumentReference> document;
  std::optional<DocumentData> documentData;
};

enum class LimitType { First, Last };

// A description of a read over one collection or over every collection with one id (a collection
// group). A plain immutable value: each builder returns a new query. Filters are kept as an OR of
// AND groups; where() adds to every group. Ids given to document-id filters as text are read
// relative to the queried collection.
class Query {
 public:
  explicit Query(const CollectionReference& collection);
  static Query collectionGroup(std::string_view collectionId);

  // Throws BackendError "invalid-argument" for malformed filters (an empty "in" list, a
  // document-id value that is not an id or a reference, ...).
  Query where(FieldPath field, FilterOperator op, BackendValue value) const;
  Query where(std::string_view dottedField, FilterOperator op, BackendValue value) const;
  // OR of the given AND groups, combined with the filters so far.
  Query whereAnyOf(std::vector<std::vector<FieldFilter>> groups) const;
  Query orderBy(FieldPath field, Direction direction = Direction::Ascending) const;
  Query orderBy(std::string_view dottedField, Direction direction = Direction::Ascending) const;
  Query limit(int count) const;
  Query limitToLast(int count) const;
  Query startAfter(std::vector<BackendValue> values) const;
  Query startAfter(const DocumentSnapshot& document) const;

  bool isCollectionGroup() const { return m_group; }
  // The collection's path, or the collection id of a group.
  const std::string& scope() const { return m_scope; }
  const std::vector<std::vector<FieldFilter>>& filterGroups() const { return m_groups; }
  const std::vector<OrderKey>& explicitOrder() const { return m_order; }
  // The orderings the query runs with: the explicit ones, else the first inequality field,
  // then the document id (in the direction of the last explicit key).
  std::vector<OrderKey> effectiveOrder() const;
  std::optional<int> limitCount() const { return m_limit; }
  LimitType limitType() const { return m_limitType; }
  const std::optional<QueryCursor>& cursor() const { return m_cursor; }

  // Whether a document at `path` lies in the queried collection(s).
  bool coversPath(std::string_view documentPath) const;

 private:
  Query() = default;
  Query unfiltered() const;  // the same scope without filters
  BackendValue normalizedDocumentIdValue(const BackendValue& value) const;

  bool m_group = false;
  std::string m_scope;
  std::vector<std::vector<FieldFilter>> m_groups{{}};
  std::vector<OrderKey> m_order;
  std::optional<int> m_limit;
  LimitType m_limitType = LimitType::First;
  std::optional<QueryCursor> m_cursor;
};

}  // namespace trevix
