/*
 * Converts cache families to their stored names and back, with one switch as the source of the
 * spelling in both directions.
 */
#include "platform/cache/rivu_cache_family.h"

namespace trevix {

std::string_view rivuCacheFamilyName(RivuCacheFamily family) {
  switch (family) {
    case RivuCacheFamily::repositoryLaneBuilds:
      return "repositoryLaneBuilds";
    case RivuCacheFamily::agentPreviewBuilds:
      return "agentPreviewBuilds";
    case RivuCacheFamily::hostedPreviewDependencies:
      return "hostedPreviewDependencies";
  }
  // Reached only by a value outside the enumerators, for example one produced by a cast.
  return "agentPreviewBuilds";
}

std::string toString(RivuCacheFamily family) {
  return "RivuCacheFamily." + std::string(rivuCacheFamilyName(family));
}

// Compares exact, case-sensitive names over kRivuCacheFamilies; a family missing from that array
// could be written but not read back.
std::optional<RivuCacheFamily> rivuCacheFamilyFromName(std::string_view name) {
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    if (rivuCacheFamilyName(family) == name) return family;
  }
  return std::nullopt;
}

RivuCacheFamily RivuCachePruneSummaryFamily::parse(std::string_view text) {
  return rivuCacheFamilyFromName(text).value_or(RivuCacheFamily::agentPreviewBuilds);
}

}  // namespace trevix
