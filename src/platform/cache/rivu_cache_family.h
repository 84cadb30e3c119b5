#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The families of rebuildable cache entries, in processing order. The value names are the keys of
// configuration and audit records, so they must never change.
enum class RivuCacheFamily { repositoryLaneBuilds, agentPreviewBuilds, hostedPreviewDependencies };

inline constexpr std::array<RivuCacheFamily, 3> kRivuCacheFamilies = {
    RivuCacheFamily::repositoryLaneBuilds, RivuCacheFamily::agentPreviewBuilds,
    RivuCacheFamily::hostedPreviewDependencies};

// "repositoryLaneBuilds", ...
std::string_view rivuCacheFamilyName(RivuCacheFamily family);
// "RivuCacheFamily." followed by the value name.
std::string toString(RivuCacheFamily family);
std::optional<RivuCacheFamily> rivuCacheFamilyFromName(std::string_view name);

// The lenient reading of a family in a removal record.
class RivuCachePruneSummaryFamily {
 public:
  RivuCachePruneSummaryFamily() = delete;

  // The family with that value name; agentPreviewBuilds for any other text.
  static RivuCacheFamily parse(std::string_view text);
};

}  // namespace trevix
