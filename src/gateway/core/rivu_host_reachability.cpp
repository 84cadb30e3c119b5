/*
 * Reads a host's online report from a loosely typed map and answers for one session at a time. A
 * missing or mistyped session or online flag refuses the whole report, while an unusable change
 * time only leaves that field empty.
 */
#include "gateway/core/rivu_host_reachability.h"

#include <cmath>

namespace trevix {

std::optional<RivuHostReachability> RivuHostReachability::fromMap(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto session = value.find("sessionId");
  const auto online = value.find("online");
  if (session == value.end() || !session->is_string() ||
      session->get_ref<const std::string&>().empty() || online == value.end() ||
      !online->is_boolean()) {
    return std::nullopt;
  }
  std::optional<Instant> changedAt;
  if (const auto millis = value.find("changedAtMillis"); millis != value.end()) {
    if (millis->is_number_integer()) {
      changedAt = Instant::fromMillisecondsSinceEpoch(millis->get<std::int64_t>());
    } else if (millis->is_number_float() && std::isfinite(millis->get<double>()) &&
               std::abs(millis->get<double>()) < 9.0e15) {
      // The bound keeps the double well inside the 64-bit range, outside which the cast would be
      // undefined. The fraction is dropped towards zero: 1500.9 gives 1500 and -1500.9 gives
      // -1500.
      changedAt = Instant::fromMillisecondsSinceEpoch(
          static_cast<std::int64_t>(std::trunc(millis->get<double>())));
    }
  }
  return RivuHostReachability{.sessionId = session->get<std::string>(),
                              .online = online->get<bool>(),
                              .changedAt = changedAt};
}

std::optional<bool> RivuHostReachability::onlineForSession(
    const std::optional<std::string>& sessionId) const {
  if (!sessionId || *sessionId != this->sessionId) return std::nullopt;
  return online;
}

bool RivuHostReachability::isOnlineForSession(const std::optional<std::string>& sessionId) const {
  // An empty optional equals neither true nor false, so for another session both this and
  // isOfflineForSession answer false; one is not the negation of the other.
  return onlineForSession(sessionId) == true;
}

bool RivuHostReachability::isOfflineForSession(const std::optional<std::string>& sessionId) const {
  return onlineForSession(sessionId) == false;
}

}  // namespace trevix
