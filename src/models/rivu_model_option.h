#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct RivuModelServiceTier {
  const std::string id{};
  const std::string name{};
  const std::string description{};

  static RivuModelServiceTier fromMap(const Value& map,
                                      const ValuePath& path = ValuePath("modelServiceTier"));
  Value toMap() const;
};

// One model that an agent backend offers.
struct RivuModelOption {
  const std::string id{};
  const std::string displayName{};
  const std::string description{};
  const std::vector<std::string> supportedReasoningEfforts{};
  const std::string defaultReasoningEffort = "medium";
  const bool isDefault = false;
  const std::optional<std::vector<std::string>> aliases{};  // written as an empty list when absent
  const std::optional<std::string> defaultServiceTier{};
  const std::vector<RivuModelServiceTier> serviceTiers{};

  static RivuModelOption fromMap(const Value& map,
                                 const ValuePath& path = ValuePath("modelOption"));
  Value toMap() const;

  // The name names this model or one of its aliases, ignoring case and surrounding blanks.
  bool matches(std::string_view model) const;
};

}  // namespace trevix
