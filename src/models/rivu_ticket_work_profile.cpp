/*
 * Holds a two-level table, backend to tier to assignment, as vectors of pairs that are searched
 * linearly. Decoding normalises the keys and drops incomplete entries without failing, and lookups
 * and edits normalise their arguments the same way, so they match whatever case and outer spacing
 * the caller uses. Edits build a new profile from copied lists, because the members are const. A
 * backend whose last tier goes away is dropped with it. Equality and hashing have to agree with
 * each other and stay independent of the entry order.
 */
#include "models/rivu_ticket_work_profile.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <functional>

namespace trevix {

namespace {

// Folds one hash into another. The arguments are not interchangeable, so swapping model and
// reasoning generally gives a different hash.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A missing key and a value that is not text both give the empty string, which isComplete() later
// rejects; no separate error path is needed.
std::string trimmedTextOf(const Value& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return {};
  return text::trim(it->get<std::string>());
}

// The entries with `key` set to `value`: replaced in its first position, else appended.
template <typename Entries, typename V>
Entries withEntry(const Entries& entries, const std::string& key, const V& value) {
  Entries result = entries;
  for (auto& entry : result) {
    if (entry.first == key) {
      entry.second = value;
      return result;
    }
  }
  result.emplace_back(key, value);
  return result;
}

// Keeps the order of the remaining entries. A key that is not present gives an equal copy.
template <typename Entries>
Entries withoutEntry(const Entries& entries, std::string_view key) {
  Entries result;
  result.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.first != key) result.push_back(entry);
  }
  return result;
}

// The pointer refers into `entries`, so it is valid only while that container lives and is not
// changed. Null means the key is not there.
template <typename Entries>
const typename Entries::value_type::second_type* findEntry(const Entries& entries,
                                                           std::string_view key) {
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace

std::optional<RivuWorkTierAssignment> RivuWorkTierAssignment::tryFromMap(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  RivuWorkTierAssignment assignment{.model = trimmedTextOf(value, "model"),
                                    .reasoning = trimmedTextOf(value, "reasoning")};
  // A map with only one of the two texts is refused as a whole, so {"model": "m"} gives no
  // assignment rather than a half-filled one.
  if (!assignment.isComplete()) return std::nullopt;
  return assignment;
}

Value RivuWorkTierAssignment::toMap() const {
  return FieldWriter(2).text("model", model).text("reasoning", reasoning).take();
}

bool RivuWorkTierAssignment::isComplete() const {
  return !text::isBlank(model) && !text::isBlank(reasoning);
}

// Uses the same two members as the defaulted equality, so equal assignments have equal hashes. A
// new member must be added here if it is to affect the hash.
std::size_t RivuWorkTierAssignment::hash() const {
  return mix(std::hash<std::string>{}(model), std::hash<std::string>{}(reasoning));
}

std::string RivuWorkTierAssignment::toString() const {
  return "RivuWorkTierAssignment(" + model + ", " + reasoning + ")";
}

// An absent key gives the empty string, as a blank one does; " Codex " gives "codex".
std::string RivuTicketWorkProfile::normalizedKey(const std::optional<std::string>& key) {
  return key ? text::toLower(text::trim(*key)) : std::string();
}

RivuTicketWorkProfile RivuTicketWorkProfile::fromMap(const Value& value) {
  if (!value.is_object()) return RivuTicketWorkProfile{};
  Backends backends;
  for (const auto& [backendKey, tierMap] : value.items()) {
    const std::string backend = normalizedKey(backendKey);
    // Bad input is skipped entry by entry, so one unusable backend does not cost the others.
    if (backend.empty() || !tierMap.is_object()) continue;
    Tiers tiers;
    for (const auto& [tierKey, assignmentMap] : tierMap.items()) {
      const std::string tier = normalizedKey(tierKey);
      auto assignment = RivuWorkTierAssignment::tryFromMap(assignmentMap);
      if (!tier.empty() && assignment) tiers = withEntry(tiers, tier, *assignment);
    }
    // Keeps the rule that no stored backend has an empty tier list: a backend whose entries were
    // all rejected is left out.
    if (!tiers.empty()) backends = withEntry(backends, backend, tiers);
  }
  return RivuTicketWorkProfile{.backends = std::move(backends)};
}

Value RivuTicketWorkProfile::toMap() const {
  FieldWriter outer(backends.size());
  for (const auto& [backend, tiers] : backends) {
    // The member can also be filled directly by aggregate initialization, so the rule against
    // empty tier lists is applied again when writing.
    if (tiers.empty()) continue;
    FieldWriter inner(tiers.size());
    for (const auto& [tier, assignment] : tiers) inner.value(tier, assignment.toMap());
    outer.value(backend, inner.take());
  }
  return outer.take();
}

// Returns a copy, so the result stays usable after the profile is gone. An unknown backend and an
// unknown tier look the same to the caller.
std::optional<RivuWorkTierAssignment> RivuTicketWorkProfile::assignmentFor(
    std::string_view backend, std::string_view tier) const {
  const Tiers* tiers = findEntry(backends, normalizedKey(std::string(backend)));
  if (tiers == nullptr) return std::nullopt;
  const RivuWorkTierAssignment* assignment = findEntry(*tiers, normalizedKey(std::string(tier)));
  if (assignment == nullptr) return std::nullopt;
  return *assignment;
}

RivuTicketWorkProfile RivuTicketWorkProfile::withAssignment(
    const std::optional<RivuWorkTierAssignment>& assignment, std::string_view backend,
    std::string_view tier) const {
  const std::string backendKey = normalizedKey(std::string(backend));
  const std::string tierKey = normalizedKey(std::string(tier));
  const Tiers* existing = findEntry(backends, backendKey);
  // An unknown backend starts from an empty list, so setting its first tier and removing a tier it
  // never had need no special case.
  const Tiers current = existing != nullptr ? *existing : Tiers{};
  const Tiers tiers =
      assignment ? withEntry(current, tierKey, *assignment) : withoutEntry(current, tierKey);
  // Removing the only tier of "codex" leaves `tiers` empty and so removes "codex" itself. Storing
  // the empty list instead would make the profile differ from one that never had the backend.
  Backends copy =
      tiers.empty() ? withoutEntry(backends, backendKey) : withEntry(backends, backendKey, tiers);
  return RivuTicketWorkProfile{.backends = std::move(copy)};
}

std::size_t RivuTicketWorkProfile::hash() const {
  // Sums are order-independent.
  std::size_t total = 0;
  // Each tier is mixed with its assignment before summing, which ties the two together; each
  // backend is then mixed with its own tier sum.
  for (const auto& [backend, tiers] : backends) {
    std::size_t tierSum = 0;
    for (const auto& [tier, assignment] : tiers) {
      tierSum += mix(std::hash<std::string>{}(tier), assignment.hash());
    }
    total += mix(std::hash<std::string>{}(backend), tierSum);
  }
  return total;
}

bool RivuTicketWorkProfile::operator==(const RivuTicketWorkProfile& other) const {
  // Equal sizes plus a match for each entry are enough because keys are unique within a list; the
  // reverse search is not needed.
  if (backends.size() != other.backends.size()) return false;
  for (const auto& [backend, tiers] : backends) {
    const Tiers* otherTiers = findEntry(other.backends, backend);
    if (otherTiers == nullptr || otherTiers->size() != tiers.size()) return false;
    for (const auto& [tier, assignment] : tiers) {
      const RivuWorkTierAssignment* otherAssignment = findEntry(*otherTiers, tier);
      if (otherAssignment == nullptr || !(*otherAssignment == assignment)) return false;
    }
  }
  return true;
}

}  // namespace trevix
