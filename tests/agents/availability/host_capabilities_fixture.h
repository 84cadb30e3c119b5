#pragma once

// Hosts and usage reports as the account's hosts publish them, for tests.

#include "base/value.h"
#include "models/rivu_host_identity.h"

#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

// A host document with these capabilities (a map as hosts publish it).
inline RivuHostIdentity hostWith(const std::string& id, const Value& capabilities) {
  return RivuHostIdentity::fromMap(Value{{"id", id},
                                         {"lastSeenAtIso8601", "2026-03-01T12:00:00.000Z"},
                                         {"capabilities", capabilities}});
}

// A usage report listing windows of these remaining percentages ("five_hour", "weekly", ...).
inline Value windowsReport(std::vector<std::pair<std::string, double>> windows,
                           bool limitedLast = false) {
  Value list = Value::array();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    list.push_back(Value{{"id", windows[i].first},
                         {"remainingPercent", windows[i].second},
                         {"limited", limitedLast && i + 1 == windows.size()}});
  }
  return Value{{"windows", list}};
}

}  // namespace trevix::test
