/*
 * Builds realtime queries by copying: a builder refuses a constraint that is already set or does
 * not fit, then returns a changed copy. The ordering has to be chosen before any bound, because
 * checkedBound() judges a bound by the ordering in force at that moment. The limit may be added at
 * any point.
 */
#include "backend/api/realtime_query.h"

#include "backend/api/backend_error.h"

#include <utility>

namespace trevix {

namespace {

[[noreturn]] void invalidQuery(std::string message) {
  throw backendError(backend_code::kInvalidArgument, std::move(message));
}

}  // namespace

RealtimeQuery::RealtimeQuery(RealtimeReference reference) : m_reference(std::move(reference)) {}

bool RealtimeQuery::isConstrained() const {
  return m_orderChild || m_start || m_endBefore || m_equal || m_lastCount;
}

// Under a child ordering the value is compared with the child's value and the key is an optional
// tie-breaker. Under key ordering the value is itself the key, so it must be valid key text and a
// second key is refused.
RealtimeBound RealtimeQuery::checkedBound(BackendValue value,
                                          std::optional<std::string> key) const {
  if (m_reference.isConnectionState()) invalidQuery("The connection state cannot be queried.");
  if (m_orderChild) {
    const auto kind = value.kind();
    if (kind != BackendValue::Kind::Null && kind != BackendValue::Kind::Boolean &&
        !value.isNumber() && kind != BackendValue::Kind::String) {
      invalidQuery("A realtime query bound must be null, a boolean, a number or text.");
    }
  } else {
    if (value.kind() != BackendValue::Kind::String || key) {
      invalidQuery("A query ordered by key is bounded by a key alone.");
    }
    realtime_path::checkKey(value.asString());
  }
  if (key) realtime_path::checkKey(*key);
  return RealtimeBound{std::move(value), std::move(key)};
}

RealtimeQuery RealtimeQuery::orderByChild(std::string_view childPath) const {
  if (m_reference.isConnectionState()) invalidQuery("The connection state cannot be queried.");
  if (m_orderChild) invalidQuery("A realtime query can be ordered only once.");
  // A bound set earlier was checked as a key; ordering by a child afterwards would turn the same
  // text into a child value to compare with.
  if (m_start || m_endBefore || m_equal) invalidQuery("Order a realtime query before bounding it.");
  auto segments = realtime_path::split(childPath);
  // An empty path splits into no segments without an error, so it has to be caught here.
  if (segments.empty()) invalidQuery("The child path to order by cannot be empty.");
  RealtimeQuery query = *this;
  query.m_orderChild = std::move(segments);
  return query;
}

RealtimeQuery RealtimeQuery::startAt(BackendValue value, std::optional<std::string> key) const {
  // An equality fixes both ends of the range, so it blocks a start here and an end in endBefore(),
  // just as equalTo() refuses to follow either of them.
  if (m_start || m_equal) invalidQuery("The realtime query already has a start.");
  RealtimeQuery query = *this;
  query.m_start = checkedBound(std::move(value), std::move(key));
  return query;
}

RealtimeQuery RealtimeQuery::endBefore(BackendValue value, std::optional<std::string> key) const {
  if (m_endBefore || m_equal) invalidQuery("The realtime query already has an end.");
  RealtimeQuery query = *this;
  query.m_endBefore = checkedBound(std::move(value), std::move(key));
  return query;
}

RealtimeQuery RealtimeQuery::equalTo(BackendValue value, std::optional<std::string> key) const {
  if (m_start || m_endBefore || m_equal) invalidQuery("equalTo cannot be combined with other bounds.");
  RealtimeQuery query = *this;
  query.m_equal = checkedBound(std::move(value), std::move(key));
  return query;
}

RealtimeQuery RealtimeQuery::limitToLast(int count) const {
  // A second limit is refused, not replaced, even when the count is the same.
  if (m_lastCount) invalidQuery("The realtime query already has a limit.");
  if (count < 1) invalidQuery("A realtime query limit must be at least 1.");
  if (m_reference.isConnectionState()) invalidQuery("The connection state cannot be queried.");
  RealtimeQuery query = *this;
  query.m_lastCount = count;
  return query;
}

}  // namespace trevix
