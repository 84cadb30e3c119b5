/*
 * Parses version text into a core and a pre-release list of identifiers and orders two versions by
 * them, core first. Whole numbers are compared as digit strings, so their length cannot overflow
 * an integer type. The same number comparison serves build numbers directly and numeric
 * identifiers inside versions.
 */
#include "shell/updates/update_version.h"

#include "base/text.h"

#include <algorithm>
#include <string>

namespace trevix {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// ASCII only, so the bytes of other characters act as separators in tokenize().
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct WholeNumber {
  bool negative = false;
  std::string magnitude;  // no leading zeros; "0" for zero
};

std::optional<WholeNumber> parseWholeNumber(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string_view rest = trimmed;
  WholeNumber number;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    number.negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), isDigit)) return std::nullopt;
  const std::size_t firstSignificant = rest.find_first_not_of('0');
  number.magnitude = firstSignificant == std::string_view::npos
                         ? std::string("0")
                         : std::string(rest.substr(firstSignificant));
  // Without this, "-0" and "0" would differ in sign and compare as unequal.
  if (number.magnitude == "0") number.negative = false;
  return number;
}

int sign(int value) {
  return (value > 0) - (value < 0);
}

int compareMagnitudes(const std::string& a, const std::string& b) {
  // With leading zeros gone, the longer number is the larger: 99 is below 100. At equal length,
  // text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

}  // namespace

std::optional<int> compareWholeNumbers(std::string_view first, std::string_view second) {
  const auto a = parseWholeNumber(first);
  const auto b = parseWholeNumber(second);
  if (!a || !b) return std::nullopt;
  if (a->negative != b->negative) return a->negative ? -1 : 1;
  const int byMagnitude = compareMagnitudes(a->magnitude, b->magnitude);
  // Among negatives the larger magnitude is the smaller number, so -12 sorts below -7.
  return a->negative ? -byMagnitude : byMagnitude;
}

std::vector<std::string> UpdateVersion::tokenize(std::string_view text) {
  std::vector<std::string> identifiers;
  if (text::isBlank(text)) return identifiers;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A change between digits and letters also ends an identifier: "2rc3" gives "2", "rc", "3".
    const auto sameKind = isDigit(c) ? isDigit : isLetter(c) ? isLetter : nullptr;
    if (!sameKind) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && sameKind(text[end])) ++end;
    identifiers.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return identifiers;
}

UpdateVersion UpdateVersion::parse(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string_view rest = trimmed;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  // The part after '+' is cut before the dash is looked for, so a dash inside it cannot start a
  // pre-release. "v1.4.0-beta.2+77" gives core 1, 4, 0 and pre-release beta, 2.
  rest = rest.substr(0, rest.find('+'));
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return UpdateVersion(tokenize(rest), {});
  return UpdateVersion(tokenize(rest.substr(0, dash)), tokenize(rest.substr(dash + 1)));
}

// The first differing position decides. With missingNumericValue set, the shorter list is padded
// with that number; without it, the shorter list sorts first, so "beta" is below "beta.1".
int UpdateVersion::compareIdentifierLists(const std::vector<std::string>& first,
                                          const std::vector<std::string>& second,
                                          std::optional<long long> missingNumericValue) {
  const auto at = [&missingNumericValue](const std::vector<std::string>& list,
                                         std::size_t i) -> std::optional<std::string> {
    if (i < list.size()) return list[i];
    if (missingNumericValue) return std::to_string(*missingNumericValue);
    return std::nullopt;
  };
  const std::size_t length = std::max(first.size(), second.size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto left = at(first, i);
    const auto right = at(second, i);
    if (left == right) continue;
    if (!left) return -1;
    if (!right) return 1;
    const bool leftNumeric = parseWholeNumber(*left).has_value();
    const bool rightNumeric = parseWholeNumber(*right).has_value();
    int difference = 0;
    if (leftNumeric && rightNumeric) {
      difference = *compareWholeNumbers(*left, *right);
    } else if (leftNumeric) {
      // Numbers sort below words at the same position.
      return -1;
    } else if (rightNumeric) {
      return 1;
    } else {
      difference = sign(text::compareUtf16(text::toLower(*left), text::toLower(*right)));
    }
    // Identifiers can differ as text yet rank equal, such as "01" and "1" or "RC" and "rc"; the
    // next position then decides.
    if (difference != 0) return difference;
  }
  return 0;
}

int UpdateVersion::compareTo(const UpdateVersion& other) const {
  // Padding with 0 makes 1.2 equal to 1.2.0 and lower than 1.2.1.
  const int byCore = compareIdentifierLists(m_core, other.m_core, 0);
  if (byCore != 0) return byCore;
  if (m_preRelease.empty() && other.m_preRelease.empty()) return 0;
  // With equal cores, a version without a pre-release is the higher: 2.0.0 is above 2.0.0-beta.1.
  if (m_preRelease.empty()) return 1;
  if (other.m_preRelease.empty()) return -1;
  return compareIdentifierLists(m_preRelease, other.m_preRelease);
}

}  // namespace trevix
