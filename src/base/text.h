#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text is UTF-8 std::string. Lengths, cuts and orderings that users or peers see are counted in
// UTF-16 code units, so every such rule goes through these helpers. Invalid UTF-8 is read as
// U+FFFD (one unit) and never makes a helper throw.
namespace trevix::text {

std::size_t utf16Length(std::string_view s);

// The longest prefix (suffix) of at most `units` UTF-16 units that does not split a code point:
// a surrogate pair that does not fit whole is dropped whole. Invalid bytes are kept as they were.
std::string utf16Prefix(std::string_view s, std::size_t units);
std::string utf16Suffix(std::string_view s, std::size_t units);

// Negative, zero or positive as `a` sorts before, with or after `b` by UTF-16 code units (which
// differs from byte order for characters above U+FFFF against U+E000..U+FFFF).
int compareUtf16(std::string_view a, std::string_view b);

// Strips Unicode white space (the White_Space property) and U+FEFF from both ends.
std::string trim(std::string_view s);
std::string trimLeft(std::string_view s);
std::string trimRight(std::string_view s);
bool isBlank(std::string_view s);
// The first of `texts` that is present and not blank, trimmed.
std::optional<std::string> firstNonBlank(std::initializer_list<std::optional<std::string>> texts);

// Full, language-independent Unicode case mapping ("ß" upper-cases to "SS").
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// The parts of `s` between occurrences of `separator`, in order. Keeping empty parts, n separators
// give n + 1 parts ("" gives one empty part, "a//b" gives "a", "", "b"); dropping them, "" gives
// none and "/a//b/" gives "a", "b". An empty separator string throws Error "invalid_argument".
enum class EmptyParts { keep, drop };
std::vector<std::string> split(std::string_view s, char separator,
                               EmptyParts empty = EmptyParts::keep);
std::vector<std::string> split(std::string_view s, std::string_view separator,
                               EmptyParts empty = EmptyParts::keep);

std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);  // lone surrogates become U+FFFD
bool isValidUtf8(std::string_view s);
std::string sanitizeUtf8(std::string_view s);  // invalid sequences become U+FFFD

// A Unicode-aware regular expression (PCRE2 syntax: \p{L}, \d, named groups). Construction
// throws trevix::Error "invalid_regex" for a bad pattern. Offsets are byte offsets into the UTF-8
// subject.
class Regex {
 public:
  enum Option { None = 0, CaseInsensitive = 1, MultiLine = 2, DotMatchesNewline = 4 };

  explicit Regex(std::string_view pattern, int options = None);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  struct Match {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::vector<std::optional<std::string>> groups;  // group 0 is the whole match
    std::optional<std::string> group(std::string_view name) const;

    std::vector<std::string> names;  // parallel to groups; empty for unnamed ones
  };

  bool search(std::string_view subject) const;     // a match anywhere
  bool fullMatch(std::string_view subject) const;  // the whole subject matches
  std::optional<Match> firstMatch(std::string_view subject, std::size_t fromOffset = 0) const;
  std::vector<Match> allMatches(std::string_view subject) const;
  // `replacement` is literal text.
  std::string replaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace trevix::text
