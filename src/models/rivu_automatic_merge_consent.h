#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FieldPath;

enum class RivuAutomaticMergeConsentStatus { unresolved, accepted, declined };

template <>
struct EnumNames<RivuAutomaticMergeConsentStatus> {
  static constexpr std::string_view type = "RivuAutomaticMergeConsentStatus";
  static constexpr std::array<std::string_view, 3> names = {"unresolved", "accepted", "declined"};
};

// By name with default `unresolved` (exact text, not trimmed).
template <>
RivuAutomaticMergeConsentStatus fromPersistedValue<RivuAutomaticMergeConsentStatus>(
    const Value& value);

// A user's answer to the automatic-merge consent request, sent by name as the callable's
// "decision".
enum class RivuAutomaticMergeConsentDecision { accept, decline };

template <>
struct EnumNames<RivuAutomaticMergeConsentDecision> {
  static constexpr std::string_view type = "RivuAutomaticMergeConsentDecision";
  static constexpr std::array<std::string_view, 2> names = {"accept", "decline"};
};

// An organization's recorded answer to the consent request. Decoded only; it has no map form.
struct RivuAutomaticMergeConsent {
  const RivuAutomaticMergeConsentStatus status = RivuAutomaticMergeConsentStatus::unresolved;
  const std::optional<std::string> version{};

  // Reads the plain keys first and the prefixed keys of a flat policy document as fallbacks.
  static RivuAutomaticMergeConsent fromMap(const Value& map);
  static RivuAutomaticMergeConsent fromMap(const Value& map, const FieldPath& path);
};

}  // namespace trevix
