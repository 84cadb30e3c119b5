#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// A release version as the update policy reads it: core identifiers and pre-release identifiers,
// each a run of ASCII digits or of ASCII letters. Build metadata after "+" is ignored.
class UpdateVersion {
 public:
  // Trims, drops one leading "v" or "V", cuts at the first "+", splits core from pre-release at
  // the first "-". Never fails: text without identifiers gives empty lists.
  static UpdateVersion parse(std::string_view text);
  // The runs of digits or of ASCII letters, in order; everything else only separates.
  static std::vector<std::string> tokenize(std::string_view text);
  // Position by position: numbers numerically (of any size), a number below a word, words by
  // their lower-cased characters; a missing position takes `missingNumericValue` when given,
  // else it sorts first.
  static int compareIdentifierLists(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second,
                                    std::optional<long long> missingNumericValue = std::nullopt);

  // Cores with missing positions as 0 (1.2 equals 1.2.0), then a release above its pre-releases.
  int compareTo(const UpdateVersion& other) const;

  const std::vector<std::string>& core() const { return m_core; }
  const std::vector<std::string>& preRelease() const { return m_preRelease; }
  bool hasCore() const { return !m_core.empty(); }

 private:
  UpdateVersion(std::vector<std::string> core, std::vector<std::string> preRelease)
      : m_core(std::move(core)), m_preRelease(std::move(preRelease)) {}

  std::vector<std::string> m_core;
  std::vector<std::string> m_preRelease;
};

// Negative, zero or positive for two whole numbers written in decimal (an optional sign, then
// digits), of any size; absent when either does not parse.
std::optional<int> compareWholeNumbers(std::string_view first, std::string_view second);

}  // namespace trevix
