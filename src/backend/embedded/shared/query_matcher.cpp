/*
 * Decides which in-memory documents a query returns, and in what order, by turning values into
 * byte strings whose plain comparison gives the sort order. The constructor fixes the orderings
 * and encodes the cursor once; after that the matcher's state doesn't change. A document passes
 * through scope and filters, then gets one key per ordering, then is held against the cursor. The
 * limit is applied only in the final pass over a whole candidate set, since a single document
 * can't tell whether it falls inside it.
 */
#include "backend/embedded/shared/query_matcher.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/value_codec.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

std::optional<BackendValue> fieldValue(const FieldPath& field, const std::string& path,
                                       const DocumentData& data) {
  // The document id isn't stored among the fields, so it is built from the path as a reference and
  // compares segment by segment.
  if (field.isDocumentId()) return BackendValue(DocumentReference(path));
  return fieldOf(data, field);
}

bool listContains(const BackendValue::List& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(), [&key](const BackendValue& element) {
    return value_codec::sortKey(element) == key;
  });
}

}  // namespace

bool filterHolds(const FieldFilter& filter, const std::optional<BackendValue>& value) {
  // A missing field fails every operator, including NotEqual and NotIn.
  if (!value) return false;
  const std::string key = value_codec::sortKey(*value);
  // Keys start with a type byte, so without this check the text "abc" (0x40) would count as
  // greater than the number 5 (0x20). Integers and reals share one type byte and still compare
  // with each other.
  const auto sameClass = [&]() { return key.front() == value_codec::typeTag(filter.value); };
  switch (filter.op) {
    case FilterOperator::Equal:
      return key == value_codec::sortKey(filter.value);
    case FilterOperator::NotEqual:
      return key != value_codec::sortKey(filter.value);
    case FilterOperator::LessThan:
      return sameClass() && key < value_codec::sortKey(filter.value);
    case FilterOperator::LessThanOrEqual:
      return sameClass() && key <= value_codec::sortKey(filter.value);
    case FilterOperator::GreaterThan:
      return sameClass() && key > value_codec::sortKey(filter.value);
    case FilterOperator::GreaterThanOrEqual:
      return sameClass() && key >= value_codec::sortKey(filter.value);
    case FilterOperator::ArrayContains:
      return value->kind() == BackendValue::Kind::List &&
             listContains(value->asList(), value_codec::sortKey(filter.value));
    case FilterOperator::ArrayContainsAny:
      if (value->kind() != BackendValue::Kind::List) return false;
      for (const auto& wanted : filter.value.asList()) {
        if (listContains(value->asList(), value_codec::sortKey(wanted))) return true;
      }
      return false;
    case FilterOperator::In:
      // In, NotIn and ArrayContainsAny need a list as the filter's value; the stored value's key
      // is looked up among the keys of its elements.
      return listContains(filter.value.asList(), key);
    case FilterOperator::NotIn:
      return !value->isNull() && !listContains(filter.value.asList(), key);
  }
  return false;
}

QueryMatcher::QueryMatcher(Query query)
    : m_query(std::move(query)), m_order(m_query.effectiveOrder()) {
  const auto& cursor = m_query.cursor();
  if (!cursor) return;
  std::vector<std::string> keys;
  if (cursor->document) {
    const std::string& path = cursor->document->path();
    for (const auto& key : m_order) {
      // A document cursor yields one key for each ordering, so a field it lacks can't be skipped:
      // the later keys would line up with the wrong orderings.
      const auto value = fieldValue(key.field, path, *cursor->documentData);
      if (!value) {
        throw backendError(
            backend_code::kInvalidArgument,
            "The cursor document lacks the ordered field \"" + key.field.dotted() + "\".");
      }
      keys.push_back(value_codec::sortKey(*value));
    }
  } else {
    if (cursor->values.size() > m_order.size()) {
      throw backendError(backend_code::kInvalidArgument,
                         "A cursor has more values than the query has orderings.");
    }
    // Value i belongs to ordering i. Fewer values than orderings are allowed; the cursor then
    // covers only the leading orderings.
    for (std::size_t i = 0; i < cursor->values.size(); ++i) {
      BackendValue value = cursor->values[i];
      // A document id given as text must become a reference, or its string key would never compare
      // properly with the documents' path keys. In a collection with scope "rooms", "a" becomes
      // "rooms/a"; a collection group takes the text as the full path.
      if (m_order[i].field.isDocumentId() && value.kind() == BackendValue::Kind::String) {
        value = m_query.isCollectionGroup()
                    ? BackendValue(DocumentReference(value.asString()))
                    : BackendValue(DocumentReference(m_query.scope() + "/" + value.asString()));
      }
      keys.push_back(value_codec::sortKey(value));
    }
  }
  m_cursorKeys = std::move(keys);
}

bool QueryMatcher::matchesGroup(const std::vector<FieldFilter>& group, const std::string& path,
                                const DocumentData& data) const {
  for (const auto& filter : group) {
    if (!filterHolds(filter, fieldValue(filter.field, path, data))) return false;
  }
  return true;
}

bool QueryMatcher::matchesFilters(const std::string& path, const DocumentData& data) const {
  // Groups are alternatives and the filters inside a group must all hold. An empty group therefore
  // accepts every document in scope, while an empty list of groups accepts none.
  if (!m_query.coversPath(path)) return false;
  for (const auto& group : m_query.filterGroups()) {
    if (matchesGroup(group, path, data)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> QueryMatcher::sortKeys(const std::string& path,
                                                               const DocumentData& data) const {
  std::vector<std::string> keys;
  keys.reserve(m_order.size());
  for (const auto& key : m_order) {
    if (key.field.isDocumentId()) {
      // Must give the same bytes as the reference key the constructor puts in the cursor, since
      // the two are compared directly.
      keys.push_back(value_codec::pathKey(path));
      continue;
    }
    const auto value = fieldOf(data, key.field);
    if (!value) return std::nullopt;
    keys.push_back(value_codec::sortKey(*value));
  }
  return keys;
}

int QueryMatcher::compare(const std::vector<std::string>& a,
                          const std::vector<std::string>& b) const {
  // The shortest length wins, which lets a partial cursor work: with one cursor value 5 on two
  // orderings, a document whose first key is also 5 compares as 0, whatever its second key is.
  const std::size_t count = std::min({a.size(), b.size(), m_order.size()});
  for (std::size_t i = 0; i < count; ++i) {
    // The comparison treats bytes as unsigned, so type bytes from 0x80 up sort after the lower
    // ones. Descending only flips the sign of the first difference.
    const int c = a[i].compare(b[i]);
    if (c == 0) continue;
    const int sign = c < 0 ? -1 : 1;
    return m_order[i].direction == Direction::Ascending ? sign : -sign;
  }
  return 0;
}

bool QueryMatcher::afterCursor(const std::vector<std::string>& keys) const {
  if (!m_cursorKeys) return true;
  // Compared on the cursor's prefix of the orderings: a tie is not "after".
  return compare(keys, *m_cursorKeys) > 0;
}

// Ignores the limit, so a document that matches here may still be cut by finish().
bool QueryMatcher::matches(const std::string& path, const DocumentData& data) const {
  if (!matchesFilters(path, data)) return false;
  const auto keys = sortKeys(path, data);
  return keys && afterCursor(*keys);
}

std::vector<MatchedDocument> QueryMatcher::finish(std::vector<MatchedDocument> candidates) const {
  struct Keyed {
    std::vector<std::string> keys;
    MatchedDocument document;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (auto& candidate : candidates) {
    // Candidates may be a superset of the result: each one is checked again in full, so the
    // caller's preselection only has to avoid missing documents.
    if (!matchesFilters(candidate.path, candidate.data)) continue;
    auto keys = sortKeys(candidate.path, candidate.data);
    if (!keys || !afterCursor(*keys)) continue;
    keyed.push_back(Keyed{std::move(*keys), std::move(candidate)});
  }
  std::sort(keyed.begin(), keyed.end(),
            [this](const Keyed& a, const Keyed& b) { return compare(a.keys, b.keys) < 0; });
  // The same document may come from several OR groups.
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const Keyed& a, const Keyed& b) {
                            return a.document.path == b.document.path;
                          }),
              keyed.end());
  std::size_t begin = 0;
  std::size_t end = keyed.size();
  if (const auto limit = m_query.limitCount(); limit && keyed.size() > std::size_t(*limit)) {
    if (m_query.limitType() == LimitType::First) {
      end = std::size_t(*limit);
    } else {
      // For the last ones, the front is cut and the order stays: with 5 matches and a limit of 2,
      // begin is 3 and entries 3 and 4 are returned.
      begin = keyed.size() - std::size_t(*limit);
    }
  }
  std::vector<MatchedDocument> out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.push_back(std::move(keyed[i].document));
  return out;
}

// Filters and groups are written in the order the query holds them, so a different order gives a
// different id. The embedded keys are binary and may contain zero bytes: treat the result as a
// sized string, not as a C string.
std::string QueryMatcher::canonicalId() const {
  std::string id = (m_query.isCollectionGroup() ? "group:" : "collection:") + m_query.scope();
  for (const auto& group : m_query.filterGroups()) {
    id += "|or";
    for (const auto& filter : group) {
      id += "|" + value_codec::fieldKey(filter.field.segments()) + "#" +
            std::to_string(static_cast<int>(filter.op)) + "#" + value_codec::sortKey(filter.value);
    }
  }
  for (const auto& key : m_order) {
    id += "|order:" + value_codec::fieldKey(key.field.segments()) +
          (key.direction == Direction::Ascending ? "+" : "-");
  }
  if (const auto limit = m_query.limitCount()) {
    id += "|limit:" + std::to_string(*limit) +
          (m_query.limitType() == LimitType::First ? "first" : "last");
  }
  // Uses the encoded keys, so a document cursor and a value cursor that resolve to the same keys
  // give the same id.
  if (m_cursorKeys) {
    id += "|after";
    for (const auto& key : *m_cursorKeys) id += "#" + key;
  }
  return id;
}

}  // namespace trevix
