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
  std::string id{};
  std::string name{};
  std::string description{};

  static RivuModelServiceTier fromMap(const Value& map,
                                      const ValuePath& path = ValuePath("modelServiceTier"));
  Value toMap() const;
};

// One model that an agent backend offers.
struct RivuModelOption {
  std::string id{};
  std::string displayName{};
  std::string description{};
  std::vector<std::string> supportedReasoningEfforts{};
  std::string defaultReasoningEffort = "medium";
  bool isDefault = false;
  std::optional<std::vector<std::string>> aliases{};  // written as an empty list when absent
  std::optional<std::string> defaultServiceTier{};
  std::vector<RivuModelServiceTier> serviceTiers{};

  static RivuModelOption fromMap(const Value& map,
                                 const ValuePath& path = ValuePath("modelOption"));
  Value toMap() const;

  // The name names this model or one of its aliases, ignoring case and surrounding blanks.
  bool matches(std::string_view model) const;
};

}  // namespace trevix
