#pragma once

#include "base/value_fwd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

// The model and reasoning level chosen for one agent backend and work tier. Compares by value.
struct RivuWorkTierAssignment {
  const std::string model{};
  const std::string reasoning{};

  // Any value: a map whose trimmed "model" and "reasoning" texts are both non-blank gives a
  // complete assignment; anything else is absent.
  static std::optional<RivuWorkTierAssignment> tryFromMap(const Value& value);
  Value toMap() const;

  bool isComplete() const;
  std::size_t hash() const;
  // "RivuWorkTierAssignment(model, reasoning)", for logs and test output.
  std::string toString() const;

  bool operator==(const RivuWorkTierAssignment&) const = default;
};

// For each agent backend and work tier, the assignment to use. Keys are normalised (trimmed,
// lower-cased) and kept in insertion order; equality and hashing ignore the order.
struct RivuTicketWorkProfile {
  using Tiers = std::vector<std::pair<std::string, RivuWorkTierAssignment>>;
  using Backends = std::vector<std::pair<std::string, Tiers>>;

  const Backends backends{};  // no backend has an empty tier list

  // Any value; a value that is not a map gives the empty profile.
  static RivuTicketWorkProfile fromMap(const Value& value);
  Value toMap() const;

  static std::string normalizedKey(const std::optional<std::string>& key);

  std::optional<RivuWorkTierAssignment> assignmentFor(std::string_view backend,
                                                      std::string_view tier) const;
  // A new profile in which the backend and tier hold the assignment, or no longer exist when it
  // is absent; this profile is unchanged.
  RivuTicketWorkProfile withAssignment(const std::optional<RivuWorkTierAssignment>& assignment,
                                       std::string_view backend, std::string_view tier) const;

  bool isEmpty() const { return backends.empty(); }
  std::size_t hash() const;
  bool operator==(const RivuTicketWorkProfile& other) const;
};

}  // namespace trevix

template <>
struct std::hash<trevix::RivuWorkTierAssignment> {
  std::size_t operator()(const trevix::RivuWorkTierAssignment& a) const { return a.hash(); }
};

template <>
struct std::hash<trevix::RivuTicketWorkProfile> {
  std::size_t operator()(const trevix::RivuTicketWorkProfile& p) const { return p.hash(); }
};
