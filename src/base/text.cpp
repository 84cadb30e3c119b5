/*
 * Measures, cuts, compares, trims, converts and searches UTF-8 text by the rules of UTF-16. The
 * helpers that interpret non-ASCII UTF-8 step through it with decodeAt, which reports how many
 * bytes to advance, so they agree on character boundaries even in broken input. Case mapping and
 * regular expressions are left to Qt: text is converted to UTF-16 for the call. For matches, a
 * table of byte offsets leads from Qt's unit positions back to the caller's bytes, so the returned
 * pieces are cut from the original string.
 */
#include "base/text.h"

#include "base/error.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace trevix::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed, at least 1
  bool valid = true;
};

// Decodes the code point at `i` (i < s.size()). An invalid sequence yields U+FFFD and consumes its
// maximal valid prefix (at least one byte), the W3C/WHATWG practice, so that every reader of a
// broken string agrees on where characters start.
inline Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2. Those two, stray
  // continuation bytes and F5..FF end in the last branch as one invalid byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t j = i + 1;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro
  // sign.
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {kReplacement, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    // The offending byte is not consumed, because it may start a character itself: E2 82 41 gives
    // one U+FFFD of length 2, and the next call reads the "A".
    if (b < lo || b > hi) return {kReplacement, j - i, false};
    // The narrowed range applies to the second byte only; later ones may be anything in 80..BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, j - i};
}

inline std::size_t unitsOf(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

// Expects a code point up to U+10FFFF that is not a surrogate, since nothing is checked here. The
// callers pass decodeAt's results or values from which fromUtf16 has already sorted out the
// surrogates.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split in two halves of ten: U+1F600 becomes
    // 0xF600, giving D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The White_Space property, plus U+FEFF (a byte-order mark left at the start of pasted text).
constexpr bool isSpace(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Sorts code points as their UTF-16 forms sort: supplementary characters (lead surrogates
// D800..DBFF) come before U+E000..U+FFFF. Surrogate code points never come out of decodeAt.
constexpr std::uint32_t utf16SortKey(char32_t cp) {
  // 0x200000 is above every code point, so the shifted range lands behind all supplementary
  // characters: U+FF5E gets 0x20FF5E and sorts after U+1F600, although its code point is smaller.
  return cp >= 0xE000 && cp <= 0xFFFF ? static_cast<std::uint32_t>(cp) + 0x200000
                                      : static_cast<std::uint32_t>(cp);
}

// The UTF-16 form of `s` and, for each unit index (and the end), the byte offset in `s` where the
// character holding that unit starts.
struct Utf16Map {
  QString text;
  std::vector<std::size_t> byteOffsets;
};

// Text and offsets are built in one pass so that they stay parallel. For "a", U+1F600, "b" the
// four units have offsets 0, 1, 1, 5, and the closing entry is 6.
Utf16Map mapToUtf16(std::string_view s) {
  std::u16string units;
  // No character has more UTF-16 units than UTF-8 bytes, and an invalid sequence of one or more
  // bytes gives one unit, so the byte count is enough.
  units.reserve(s.size());
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    appendUtf16(units, d.cp);
    offsets.push_back(i);
    // Both halves of a surrogate pair point to the same first byte, which keeps unit indexes
    // usable as table indexes.
    if (d.cp >= 0x10000) offsets.push_back(i);
    i += d.length;
  }
  offsets.push_back(s.size());
  return {
      QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size())),
      std::move(offsets)};
}

// Goes through toUtf16 so that invalid bytes follow decodeAt's rules here as well.
QString toQString(std::string_view s) {
  const std::u16string units = toUtf16(s);
  return QString(reinterpret_cast<const QChar*>(units.data()),
                 static_cast<qsizetype>(units.size()));
}

std::string fromQString(const QString& s) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                       static_cast<std::size_t>(s.size())));
}

constexpr char16_t kCapitalSigma = 0x03A3;
constexpr char16_t kFinalSigma = 0x03C2;

bool isCased(char32_t cp) {
  return QChar::isLower(cp) || QChar::isUpper(cp) || QChar::isTitleCase(cp);
}

// Characters the Final_Sigma test looks past when it searches for the nearest letter, such as
// combining marks and apostrophes.
bool isCaseIgnorable(char32_t cp) {
  switch (QChar::category(cp)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Qt lower-cases every capital sigma to U+03C3; Unicode's default mapping uses the final form
// U+03C2 where the sigma ends a word (the Final_Sigma condition), so those are replaced first.
void markFinalSigmas(std::u16string& units) {
  // Reads the code point that ends just before `end` and stores where it starts, joining a
  // surrogate pair. `end` must be above 0.
  const auto codePointBefore = [&units](std::size_t end, std::size_t& start) {
    start = end - 1;
    if (start > 0 && QChar::isLowSurrogate(units[start]) &&
        QChar::isHighSurrogate(units[start - 1])) {
      --start;
      return QChar::surrogateToUcs4(units[start], units[start + 1]);
    }
    return char32_t(units[start]);
  };
  const auto codePointAt = [&units](std::size_t i, std::size_t& next) {
    next = i + 1;
    if (QChar::isHighSurrogate(units[i]) && next < units.size() &&
        QChar::isLowSurrogate(units[next])) {
      ++next;
      return QChar::surrogateToUcs4(units[i], units[next - 1]);
    }
    return char32_t(units[i]);
  };
  // Looks outward from each capital sigma to the first character on either side that is not
  // case-ignorable. The sigma is final when the one before is cased and the one after is not, or
  // is absent. Alpha, sigma, apostrophe, alpha keeps the normal form: the apostrophe is skipped
  // and a cased letter follows. Swapping one unit for another leaves all indexes valid.
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] != kCapitalSigma) continue;
    bool casedBefore = false;
    for (std::size_t end = i; end > 0;) {
      std::size_t start = 0;
      const char32_t cp = codePointBefore(end, start);
      if (isCaseIgnorable(cp)) {
        end = start;
        continue;
      }
      casedBefore = isCased(cp);
      break;
    }
    // A sigma with no cased letter before it, such as one standing alone, is not the end of a word
    // and keeps the normal form.
    if (!casedBefore) continue;
    bool casedAfter = false;
    for (std::size_t j = i + 1; j < units.size();) {
      std::size_t next = 0;
      const char32_t cp = codePointAt(j, next);
      if (isCaseIgnorable(cp)) {
        j = next;
        continue;
      }
      casedAfter = isCased(cp);
      break;
    }
    if (!casedAfter) units[i] = kFinalSigma;
  }
}

}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII fast path.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    units += unitsOf(d.cp);
    i += d.length;
  }
  return units;
}

// Walks forward and stops before the first character that would exceed the limit. For "a" followed
// by U+1F600 and a limit of 2, the pair would bring the count to 3, so the result is "a".
std::string utf16Prefix(std::string_view s, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      if (used == units) break;
      ++used;
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    const std::size_t n = unitsOf(d.cp);
    if (used + n > units) break;
    used += n;
    i += d.length;
  }
  return std::string(s.substr(0, i));
}

// Needs the total first, because the number of units to drop follows from it. For U+1F600 followed
// by "ab" and a limit of 3, one of four units must go; the pair goes whole and "ab" remains.
std::string utf16Suffix(std::string_view s, std::size_t units) {
  const std::size_t total = utf16Length(s);
  if (total <= units) return std::string(s);
  // Skip characters until what remains fits; a pair straddling the cut is dropped whole.
  std::size_t toSkip = total - units;
  std::size_t i = 0;
  while (i < s.size() && toSkip > 0) {
    const Decoded d = decodeAt(s, i);
    const std::size_t n = unitsOf(d.cp);
    // The pair may cover more units than are left to skip; without the clamp the unsigned
    // subtraction would wrap around.
    toSkip = n >= toSkip ? 0 : toSkip - n;
    i += d.length;
  }
  return std::string(s.substr(i));
}

// Walks both strings one character at a time, comparing ASCII pairs directly. Invalid sequences
// compare as U+FFFD, so a result of 0 does not prove that the bytes are equal.
int compareUtf16(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    const Decoded da = decodeAt(a, i);
    const Decoded db = decodeAt(b, j);
    const std::uint32_t ka = utf16SortKey(da.cp);
    const std::uint32_t kb = utf16SortKey(db.cp);
    if (ka != kb) return ka < kb ? -1 : 1;
    i += da.length;
    j += db.length;
  }
  // One string is a prefix of the other at this point, and the shorter sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string trimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decodeAt(s, i);
    if (!isSpace(d.cp)) break;
    i += d.length;
  }
  return std::string(s.substr(i));
}

// Scans from the front, since decodeAt only reads forward, and remembers the end of the last
// character that is not white space. A blank string leaves `end` at 0 and gives "".
std::string trimRight(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    i += d.length;
    if (!isSpace(d.cp)) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) {
  // These starting values mean that nothing was found: if no character moves them, begin is not
  // below end and the result is empty.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (!isSpace(d.cp)) {
      begin = std::min(begin, i);
      end = i + d.length;
    }
    i += d.length;
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

// The empty string counts as blank.
bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (!isSpace(d.cp)) return false;
    i += d.length;
  }
  return true;
}

std::optional<std::string> firstNonBlank(std::initializer_list<std::optional<std::string>> texts) {
  for (const std::optional<std::string>& candidate : texts) {
    if (candidate && !isBlank(*candidate)) return trim(*candidate);
  }
  return std::nullopt;
}

std::string toLower(std::string_view s) {
  std::u16string units = toUtf16(s);
  // Must run before Qt lower-cases the text: afterwards a former capital sigma could not be told
  // from a small one that was already there. Text without a capital sigma skips the scan.
  if (units.find(kCapitalSigma) != std::u16string::npos) markFinalSigmas(units);
  return fromQString(
      QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()))
          .toLower());
}

std::string toUpper(std::string_view s) {
  return fromQString(toQString(s).toUpper());
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    appendUtf16(out, d.cp);
    i += d.length;
  }
  return out;
}

// Joins each valid surrogate pair and encodes it as a single character: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = U+1F600. A half without its partner consumes one unit only, so the unit
// after it is still read normally.
std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u < 0xD800 || u > 0xDFFF) {
      appendUtf8(out, u);
    } else if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, kReplacement);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    // Tests the flag and not the code point, because a correctly encoded U+FFFD in the text is
    // valid.
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  // Only a starting size: a single bad byte becomes the three bytes of U+FFFD, so heavily broken
  // text can outgrow it.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    appendUtf8(out, d.cp);
    i += d.length;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char separator, EmptyParts empty) {
  // The view points at this function's own parameter, which outlives the call; the returned parts
  // are copies.
  return split(s, std::string_view(&separator, 1), empty);
}

std::vector<std::string> split(std::string_view s, std::string_view separator, EmptyParts empty) {
  // An empty separator would be found at every position without moving `start`, and the loop would
  // not end.
  if (separator.empty()) throw Error("invalid_argument", "The separator to split at is empty.");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(separator, start);
    // At the last part `end` is npos and the length is huge, which substr cuts down to the rest of
    // the string. After a trailing separator `start` equals the size, which substr accepts and
    // answers with an empty part.
    const std::string_view part = s.substr(start, end - start);
    if (empty == EmptyParts::keep || !part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

// --- Regex ---

struct Regex::Impl {
  QRegularExpression search;
  QRegularExpression anchored;  // for fullMatch
  // Indexed by group number like Qt's list, so entry 0, the whole match, is empty.
  std::vector<std::string> names;

  // `m` must come from matching map.text, and `map` must have been built from `subject`; otherwise
  // the offsets point to the wrong bytes.
  Match toMatch(const QRegularExpressionMatch& m, const Utf16Map& map,
                std::string_view subject) const {
    Match out;
    // Qt's last captured index leaves out trailing groups that took no part, so the list is sized
    // by the pattern's own count. (a)|(b) on "a" captures up to group 1, yet three entries are
    // made and group 2 stays nullopt.
    const int count = m.lastCapturedIndex() + 1;
    const int groups = std::max(count, search.captureCount() + 1);
    out.groups.resize(static_cast<std::size_t>(groups));
    for (int g = 0; g < count; ++g) {
      const qsizetype start = m.capturedStart(g);
      // A start of -1 marks a group that took no part. It stays nullopt, which differs from a
      // group that matched the empty string.
      if (start < 0) continue;
      const std::size_t from = map.byteOffsets[static_cast<std::size_t>(start)];
      const std::size_t to = map.byteOffsets[static_cast<std::size_t>(m.capturedEnd(g))];
      out.groups[static_cast<std::size_t>(g)] = std::string(subject.substr(from, to - from));
      if (g == 0) {
        out.offset = from;
        out.length = to - from;
      }
    }
    out.names = names;
    out.names.resize(out.groups.size());
    return out;
  }
};

Regex::Regex(std::string_view pattern, int options) : m_impl(std::make_unique<Impl>()) {
  // With this option \d, \w and the like follow Unicode properties and are not limited to ASCII.
  QRegularExpression::PatternOptions qt = QRegularExpression::UseUnicodePropertiesOption;
  if (options & CaseInsensitive) qt |= QRegularExpression::CaseInsensitiveOption;
  if (options & MultiLine) qt |= QRegularExpression::MultilineOption;
  if (options & DotMatchesNewline) qt |= QRegularExpression::DotMatchesEverythingOption;
  const QString source = toQString(pattern);
  m_impl->search = QRegularExpression(source, qt);
  if (!m_impl->search.isValid()) {
    throw Error("invalid_regex", "The regular expression \"" + std::string(pattern) +
                                     "\" is invalid at offset " +
                                     std::to_string(m_impl->search.patternErrorOffset()) + ": " +
                                     m_impl->search.errorString().toStdString() + ".");
  }
  // Wrapping the whole pattern makes the engine try other alternatives until one reaches the end:
  // a|ab fully matches "ab", although a plain search would stop at "a".
  m_impl->anchored = QRegularExpression(QRegularExpression::anchoredPattern(source), qt);
  const QStringList names = m_impl->search.namedCaptureGroups();
  m_impl->names.reserve(static_cast<std::size_t>(names.size()));
  for (const QString& name : names) m_impl->names.push_back(fromQString(name));
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Regex::~Regex() = default;
// Copies are deep, so each Regex owns its Impl. A moved-from Regex has none and may only be
// destroyed or assigned to.
Regex::Regex(const Regex& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
Regex& Regex::operator=(const Regex& other) {
  if (this != &other) m_impl = std::make_unique<Impl>(*other.m_impl);
  return *this;
}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Gives nullopt both for an unknown name and for a named group that took no part in the match.
// Unnamed groups are stored with an empty name and are skipped, so asking for "" finds nothing.
std::optional<std::string> Regex::Match::group(std::string_view name) const {
  for (std::size_t i = 0; i < names.size() && i < groups.size(); ++i) {
    if (!names[i].empty() && names[i] == name) return groups[i];
  }
  return std::nullopt;
}

bool Regex::search(std::string_view subject) const {
  return m_impl->search.match(toQString(subject)).hasMatch();
}

bool Regex::fullMatch(std::string_view subject) const {
  return m_impl->anchored.match(toQString(subject)).hasMatch();
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject,
                                              std::size_t fromOffset) const {
  // An offset equal to the size is allowed, because a pattern can match the empty string at the
  // end.
  if (fromOffset > subject.size()) return std::nullopt;
  const Utf16Map map = mapToUtf16(subject);
  // The first unit whose character starts at or after the byte offset.
  const auto it = std::lower_bound(map.byteOffsets.begin(), map.byteOffsets.end(), fromOffset);
  // An offset inside a character moves on to the next one: for a two-byte character the table is
  // 0, 2, so offset 1 starts at unit 1.
  const auto from = static_cast<qsizetype>(it - map.byteOffsets.begin());
  // The whole text is passed with a start position and not cut, so look-behind can still see what
  // precedes it.
  const QRegularExpressionMatch m = m_impl->search.match(map.text, from);
  if (!m.hasMatch()) return std::nullopt;
  return m_impl->toMatch(m, map, subject);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view subject) const {
  // One map serves every match, so the subject is decoded only once.
  const Utf16Map map = mapToUtf16(subject);
  std::vector<Match> out;
  QRegularExpressionMatchIterator it = m_impl->search.globalMatch(map.text);
  while (it.hasNext()) out.push_back(m_impl->toMatch(it.next(), map, subject));
  return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  // Matches come in order and do not overlap, so `last` only moves forward. Replacing b by "-" in
  // "abcb" appends "a", "-", "c", "-" and an empty rest. Text between matches is copied byte for
  // byte, invalid bytes included.
  for (const Match& m : allMatches(subject)) {
    out.append(subject.substr(last, m.offset - last));
    out.append(replacement);
    last = m.offset + m.length;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace trevix::text
