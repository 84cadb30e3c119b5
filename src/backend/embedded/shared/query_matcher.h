#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/query.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// A document as the query engine sees it: its path and its fields.
struct MatchedDocument {
  std::string path;
  DocumentData data;
};

// Evaluates a query over documents in memory: shared by the server, which plans its index scans
// around it, and by the client, which runs queries over its cache and its pending writes.
class QueryMatcher {
 public:
  explicit QueryMatcher(Query query);

  const Query& query() const { return m_query; }
  const std::vector<OrderKey>& order() const { return m_order; }

  // The query's scope and filters, ignoring ordering, cursor and limit.
  bool matchesFilters(const std::string& path, const DocumentData& data) const;
  // Filters, presence of every ordered field, and the cursor.
  bool matches(const std::string& path, const DocumentData& data) const;

  // The sort keys of a document for the query's orderings; absent when an ordered field is
  // missing.
  std::optional<std::vector<std::string>> sortKeys(const std::string& path,
                                                   const DocumentData& data) const;
  // Negative when `a` comes first in the query's order.
  int compare(const std::vector<std::string>& a, const std::vector<std::string>& b) const;

  // The matching documents in order, cut to the limit (the last ones for limitToLast).
  std::vector<MatchedDocument> finish(std::vector<MatchedDocument> candidates) const;

  // A text that is equal for equal queries: listeners of the same query share one target.
  std::string canonicalId() const;

 private:
  bool matchesGroup(const std::vector<FieldFilter>& group, const std::string& path,
                    const DocumentData& data) const;
  bool afterCursor(const std::vector<std::string>& keys) const;

  Query m_query;
  std::vector<OrderKey> m_order;
  std::optional<std::vector<std::string>> m_cursorKeys;
};

// Whether one filter holds for a field value (absent when the document lacks the field).
bool filterHolds(const FieldFilter& filter, const std::optional<BackendValue>& value);

}  // namespace trevix
