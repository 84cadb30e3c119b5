/*
 * Turns values into bytes and back, in one layout with three uses: sort keys, whose byte order is
 * the order of the values; stored documents; and pending writes, which may also hold sentinels.
 * One recursive encoder writes all three, and the mode decides only whether numbers carry their
 * original type and whether sentinels are allowed. The decoder walks the same layout through a
 * bounds-checked reader and reports malformed bytes as data loss. Encoder and decoder must change
 * together, and a layout change also affects bytes already written.
 */
#include "backend/embedded/shared/value_codec.h"

#include "backend/api/backend_error.h"
#include "base/text.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace trevix::value_codec {

namespace {

// The numeric order of the tags is the sort order between types. No tag may be 0x00, because that
// byte ends a list.
enum Tag : unsigned char {
  kNull = 0x05,
  kBoolean = 0x10,
  kNumber = 0x20,
  kTimestamp = 0x30,
  kString = 0x40,
  kBytes = 0x50,
  kReference = 0x60,
  kGeoPoint = 0x70,
  kList = 0x80,
  kMap = 0x90,
  // Only in writes kept for later (Mode::Write).
  kServerTimestamp = 0xA0,
  kDeleteField = 0xA1,
};

// NaN sorts before every other number, infinities included, because this byte comes before the
// value.
constexpr unsigned char kNaN = 0x01;
constexpr unsigned char kFinite = 0x02;
constexpr unsigned char kStoredInteger = 0x01;
constexpr unsigned char kStoredReal = 0x02;

// Sort leaves out the integer/real byte, Stored adds it, and Write also accepts the two sentinels.
enum class Mode { Sort, Stored, Write };

void putUint64(std::string& out, std::uint64_t value) {
  // The highest byte goes first, so comparing bytes from the left compares the numbers.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void putInt64(std::string& out, std::int64_t value) {
  // Flipping the sign bit puts negatives first: -1 becomes 0x7FFFFFFFFFFFFFFF, 0 becomes
  // 0x8000000000000000.
  putUint64(out, static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63));
}

void putDouble(std::string& out, double value) {
  if (value == 0) value = 0;  // -0.0 sorts as 0.0
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // Positive doubles only get the top bit set. Negative ones are inverted completely, because
  // their raw bits grow as the value falls: -2.0 becomes 0x3FFFFFFFFFFFFFFF and -1.0 becomes
  // 0x400FFFFFFFFFFFFF, while 1.0 becomes 0xBFF0000000000000.
  putUint64(out, (bits >> 63) ? ~bits : bits ^ (std::uint64_t{1} << 63));
}

// Escapes 0x00 as 0x00 0xFF and ends with 0x00 0x01, so a text sorts before its extensions.
void putEscaped(std::string& out, std::string_view text) {
  // "a" gives 61 00 01, "a" plus a zero byte gives 61 00 FF 00 01, and "ab" gives 61 62 00 01,
  // which is also their sorted order.
  for (const char c : text) {
    out.push_back(c);
    if (c == '\0') out.push_back(static_cast<char>(0xFF));
  }
  out.push_back('\0');
  out.push_back('\x01');
}

// The double decides first and `delta` breaks ties between integers that round to the same double.
// NaN carries neither, so all NaNs get one key.
void putNumber(std::string& out, double approximate, std::int64_t delta, bool isNaN) {
  out.push_back(static_cast<char>(kNumber));
  if (isNaN) {
    out.push_back(static_cast<char>(kNaN));
    return;
  }
  out.push_back(static_cast<char>(kFinite));
  putDouble(out, approximate);
  putInt64(out, delta);
}

void encode(std::string& out, const BackendValue& value, Mode mode) {
  using Kind = BackendValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      out.push_back(static_cast<char>(kNull));
      return;
    case Kind::Boolean:
      out.push_back(static_cast<char>(kBoolean));
      out.push_back(value.asBool() ? '\x01' : '\x00');
      return;
    case Kind::Integer: {
      // The nearest double orders integers among reals; the exact remainder (|r| <= 1024, exact
      // in long double) orders integers beyond 2^53 that share a double.
      const std::int64_t v = value.asInteger();
      // 9007199254740995 has no double of its own and rounds to 9007199254740996, so its delta is
      // -1. It sorts just before 9007199254740996, which has the same double and delta 0.
      const double approximate = static_cast<double>(v);
      const auto delta = static_cast<std::int64_t>(static_cast<long double>(v) -
                                                   static_cast<long double>(approximate));
      putNumber(out, approximate, delta, false);
      // Kept out of sort keys so that 3 and 3.0 are equal in queries and ordering; the stored
      // forms need it to give back the same type.
      if (mode != Mode::Sort) out.push_back(static_cast<char>(kStoredInteger));
      return;
    }
    case Kind::Real: {
      const double v = value.asReal();
      putNumber(out, v, 0, std::isnan(v));
      if (mode != Mode::Sort) out.push_back(static_cast<char>(kStoredReal));
      return;
    }
    case Kind::String:
      out.push_back(static_cast<char>(kString));
      putEscaped(out, value.asString());
      return;
    case Kind::Bytes:
      out.push_back(static_cast<char>(kBytes));
      putEscaped(out, value.asBytes().data);
      return;
    case Kind::Timestamp:
      out.push_back(static_cast<char>(kTimestamp));
      putInt64(out, value.asTimestamp().microsecondsSinceEpoch());
      return;
    case Kind::GeoPoint:
      out.push_back(static_cast<char>(kGeoPoint));
      putDouble(out, value.asGeoPoint().latitude);
      putDouble(out, value.asGeoPoint().longitude);
      return;
    case Kind::Reference:
      out.push_back(static_cast<char>(kReference));
      for (const auto& segment : value.asReference().segments()) putEscaped(out, segment);
      // Two zero bytes can't be mistaken for another segment: an escaped text starts with a
      // nonzero byte, 00 FF or, when empty, 00 01. They also sort below all of these, so "a/b"
      // comes before "a/b/c".
      out.append(2, '\0');
      return;
    case Kind::List:
      out.push_back(static_cast<char>(kList));
      for (const auto& element : value.asList()) encode(out, element, mode);
      // Lower than any tag, so a list sorts before a longer list that begins with the same
      // elements.
      out.push_back('\0');
      return;
    case Kind::Map:
      out.push_back(static_cast<char>(kMap));
      // Each entry is its escaped key followed by its value, in the map's iteration order. The
      // closing double zero can't be confused with a key, for the same reason as in references.
      for (const auto& [key, element] : value.asMap()) {
        putEscaped(out, key);
        encode(out, element, mode);
      }
      out.append(2, '\0');
      return;
    case Kind::ServerTimestamp:
    case Kind::DeleteField:
      // The mode is passed down the recursion, so a sentinel inside a list or map is treated the
      // same way as one at the top.
      if (mode == Mode::Write) {
        const bool timestamp = value.kind() == Kind::ServerTimestamp;
        out.push_back(static_cast<char>(timestamp ? kServerTimestamp : kDeleteField));
        return;
      }
      throw backendError(backend_code::kInvalidArgument,
                         "A write sentinel can only stand as a field value in a write.");
  }
}

class Reader {
 public:
  // Keeps only a view: the bytes must outlive the reader.
  explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

  bool atEnd() const { return m_pos >= m_bytes.size(); }
  unsigned char peek() const {
    need(1);
    return static_cast<unsigned char>(m_bytes[m_pos]);
  }
  unsigned char take() {
    need(1);
    return static_cast<unsigned char>(m_bytes[m_pos++]);
  }
  std::uint64_t takeUint64() {
    need(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(m_bytes[m_pos++]);
    return value;
  }
  std::int64_t takeInt64() {
    return static_cast<std::int64_t>(takeUint64() ^ (std::uint64_t{1} << 63));
  }
  double takeDouble() {
    const std::uint64_t stored = takeUint64();
    // Undoes putDouble: a set top bit means the value was positive and only that bit is flipped
    // back; otherwise all bits are inverted.
    const std::uint64_t bits = (stored >> 63) ? stored ^ (std::uint64_t{1} << 63) : ~stored;
    return std::bit_cast<double>(bits);
  }
  std::string takeEscaped() {
    std::string out;
    while (true) {
      const unsigned char c = take();
      if (c != 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // A zero byte is never data on its own; the byte after it says whether it was an escaped
      // zero or the end of the text.
      const unsigned char next = take();
      if (next == 0xFF) {
        out.push_back('\0');
      } else if (next == 0x01) {
        return out;
      } else {
        corrupt();
      }
    }
  }
  // True (and consumed) when the next two bytes are the end marker 0x00 0x00.
  bool takeDoubleZero() {
    // Returns false instead of failing when fewer than two bytes are left. The caller's next read
    // then reports the corruption, so a cut-off map or reference can't loop forever.
    if (m_pos + 1 < m_bytes.size() && m_bytes[m_pos] == '\0' && m_bytes[m_pos + 1] == '\0') {
      m_pos += 2;
      return true;
    }
    return false;
  }

  [[noreturn]] static void corrupt() {
    throw backendError(backend_code::kDataLoss, "A stored document could not be decoded.");
  }

 private:
  void need(std::size_t count) const {
    if (m_pos + count > m_bytes.size()) corrupt();
  }
  std::string_view m_bytes;
  std::size_t m_pos = 0;
};

// Reads one value and leaves the reader right behind it, which is what lets lists and maps
// recurse. Sort keys can't be read this way, since their numbers lack the type byte.
BackendValue decode(Reader& in, Mode mode) {
  const unsigned char tag = in.take();
  if (mode == Mode::Write && tag == kServerTimestamp) return BackendValue::serverTimestamp();
  if (mode == Mode::Write && tag == kDeleteField) return BackendValue::deleteField();
  switch (tag) {
    case kNull:
      return BackendValue();
    case kBoolean:
      return BackendValue(in.take() != 0);
    case kNumber: {
      const unsigned char sub = in.take();
      if (sub == kNaN) {
        // The type byte follows NaN too; left unread, it would be taken for the tag of the next
        // value.
        in.take();  // always a real
        return BackendValue(std::nan(""));
      }
      if (sub != kFinite) Reader::corrupt();
      const double approximate = in.takeDouble();
      const std::int64_t delta = in.takeInt64();
      if (in.take() == kStoredReal) return BackendValue(approximate);
      // Added in long double because a plain double would round the remainder away:
      // 9007199254740996 plus -1 has to give 9007199254740995.
      return BackendValue(static_cast<std::int64_t>(static_cast<long double>(approximate) +
                                                    static_cast<long double>(delta)));
    }
    case kString:
      return BackendValue(in.takeEscaped());
    case kBytes:
      return BackendValue(Bytes{in.takeEscaped()});
    case kTimestamp:
      return BackendValue(Instant::fromMicrosecondsSinceEpoch(in.takeInt64()));
    case kGeoPoint: {
      const double latitude = in.takeDouble();
      const double longitude = in.takeDouble();
      return BackendValue(GeoPoint{latitude, longitude});
    }
    case kReference: {
      std::string path;
      while (!in.takeDoubleZero()) {
        if (!path.empty()) path += '/';
        path += in.takeEscaped();
      }
      return BackendValue(DocumentReference(path));
    }
    case kList: {
      BackendValue::List list;
      while (in.peek() != 0) list.push_back(decode(in, mode));
      in.take();
      return BackendValue(std::move(list));
    }
    case kMap: {
      BackendValue::Map map;
      while (!in.takeDoubleZero()) {
        // Read in its own statement: as arguments of one call, key and value could be read in
        // either order.
        std::string key = in.takeEscaped();
        map.emplace(std::move(key), decode(in, mode));
      }
      return BackendValue(std::move(map));
    }
    default:
      Reader::corrupt();
  }
}

}  // namespace

std::string sortKey(const BackendValue& value) {
  std::string out;
  encode(out, value, Mode::Sort);
  return out;
}

// Gives the same bytes as sortKey() of a list with these elements, without needing the values.
// Each entry must be a complete sort key, in list order.
std::string listSortKey(const std::vector<std::string>& elementKeys) {
  // One byte for the list tag and one for the end marker.
  std::size_t size = 2;
  for (const std::string& key : elementKeys) size += key.size();
  std::string out;
  out.reserve(size);
  out.push_back(static_cast<char>(kList));
  for (const std::string& key : elementKeys) out += key;
  out.push_back('\0');
  return out;
}

// Follows the reference layout of the encoder, so a path can be compared with encoded references
// without building one.
std::string pathKey(std::string_view documentPath) {
  std::string out;
  out.push_back(static_cast<char>(kReference));
  for (const std::string& segment : text::split(documentPath, '/')) putEscaped(out, segment);
  out.append(2, '\0');
  return out;
}

std::string encodeStored(const DocumentData& data) {
  std::string out;
  encode(out, BackendValue(data), Mode::Stored);
  return out;
}

DocumentData decodeStored(std::string_view bytes) {
  Reader in(bytes);
  BackendValue value = decode(in, Mode::Stored);
  // Leftover bytes count as corruption too, and so does any top-level value other than a map,
  // since a document is stored as one.
  if (!in.atEnd() || value.kind() != BackendValue::Kind::Map) Reader::corrupt();
  return std::move(value.asMap());
}

std::string encodeWriteValue(const BackendValue& value) {
  std::string out;
  encode(out, value, Mode::Write);
  return out;
}

BackendValue decodeWriteValue(std::string_view bytes) {
  Reader in(bytes);
  BackendValue value = decode(in, Mode::Write);
  if (!in.atEnd()) Reader::corrupt();
  return value;
}

std::string fieldKey(const std::vector<std::string>& segments) {
  std::string out;
  // Each segment keeps its own end marker, so the path a, b (61 00 01 62 00 01) differs from a
  // single field named "a.b" (61 2E 62 00 01).
  for (const auto& segment : segments) putEscaped(out, segment);
  return out;
}

char typeTag(const BackendValue& value) {
  // Encodes the whole value to read one byte, and throws for a write sentinel as sortKey() does.
  return sortKey(value).front();
}

int compare(const BackendValue& a, const BackendValue& b) {
  // Equality here is equality in sort order: the integer 3 and the real 3.0 give 0, and so do two
  // NaNs.
  const int c = sortKey(a).compare(sortKey(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace trevix::value_codec
