#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/realtime_reference.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// One end of a query's range: a value of the ordering and, optionally, a key that breaks ties
// among children with that value.
struct RealtimeBound {
  BackendValue value;
  std::optional<std::string> key;
  bool operator==(const RealtimeBound&) const = default;
};

// A read of the children of one location, ordered by key (the default) or by a child's value,
// optionally bounded and limited to the last few. A plain immutable value: each builder returns a
// new query; a query without constraints reads the location's whole value.
class RealtimeQuery {
 public:
  // On purpose implicit: a reference is the query of its whole value.
  RealtimeQuery(RealtimeReference reference);  // NOLINT(google-explicit-constructor)

  // Each builder throws BackendError "invalid-argument" when the query already has that
  // constraint, for a bound value the ordering cannot compare (by key: text only; by child:
  // null, booleans, numbers and text), for a limit below 1, and for an equalTo combined with
  // another bound.
  RealtimeQuery orderByChild(std::string_view childPath) const;
  // Children at or after the bound.
  RealtimeQuery startAt(BackendValue value, std::optional<std::string> key = std::nullopt) const;
  // Children strictly before the bound (without a key: before every child with that value).
  RealtimeQuery endBefore(BackendValue value, std::optional<std::string> key = std::nullopt) const;
  // Children whose ordering value (and key, when given) equals the bound.
  RealtimeQuery equalTo(BackendValue value, std::optional<std::string> key = std::nullopt) const;
  RealtimeQuery limitToLast(int count) const;

  const RealtimeReference& reference() const { return m_reference; }
  // The child path ordered by; absent when ordered by key.
  const std::optional<std::vector<std::string>>& orderChild() const { return m_orderChild; }
  const std::optional<RealtimeBound>& start() const { return m_start; }
  const std::optional<RealtimeBound>& endBeforeBound() const { return m_endBefore; }
  const std::optional<RealtimeBound>& equal() const { return m_equal; }
  const std::optional<int>& lastCount() const { return m_lastCount; }
  bool isConstrained() const;

  bool operator==(const RealtimeQuery&) const = default;

 private:
  RealtimeBound checkedBound(BackendValue value, std::optional<std::string> key) const;

  RealtimeReference m_reference;
  std::optional<std::vector<std::string>> m_orderChild;
  std::optional<RealtimeBound> m_start;
  std::optional<RealtimeBound> m_endBefore;
  std::optional<RealtimeBound> m_equal;
  std::optional<int> m_lastCount;
};

}  // namespace trevix
