#pragma once

#include "backend/api/document_reference.h"
#include "base/time.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trevix {

class FieldPath;

struct GeoPoint {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GeoPoint&) const = default;
};

// Raw bytes, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One value of a document field. Null and an absent field stay distinct: absence is an empty
// std::optional wherever a field is looked up. Integers and reals are distinct kinds, though
// queries compare them as numbers (5 equals 5.0). Two sentinels exist only in writes: the
// server's timestamp, and the removal of a field.
class BackendValue {
 public:
  enum class Kind {
    Null,
    Boolean,
    Integer,
    Real,
    String,
    Bytes,
    Timestamp,
    GeoPoint,
    Reference,
    List,
    Map,
    ServerTimestamp,
    DeleteField,
  };
  using List = std::vector<BackendValue>;
  using Map = std::map<std::string, BackendValue, std::less<>>;

  BackendValue() = default;  // null
  // Lists and maps are shared between copies until one of them is changed (asMap() on a
  // non-const value), so copying a document costs nothing whatever its size. Comparing recurses,
  // so a value is checked for depth (nestingDepth) before; destroying never recurses, so a value
  // of any depth can always be dropped.
  BackendValue(const BackendValue& other) = default;
  BackendValue(BackendValue&& other) noexcept = default;
  BackendValue& operator=(const BackendValue& other);
  BackendValue& operator=(BackendValue&& other) noexcept;
  ~BackendValue();
  BackendValue(std::nullptr_t) {}
  BackendValue(bool value) : m_value(value) {}
  BackendValue(int value) : m_value(std::int64_t{value}) {}
  BackendValue(std::int64_t value) : m_value(value) {}
  BackendValue(double value) : m_value(value) {}
  BackendValue(std::string value) : m_value(std::move(value)) {}
  BackendValue(const char* value) : m_value(std::string(value)) {}
  BackendValue(Bytes value) : m_value(std::move(value)) {}
  BackendValue(Instant value) : m_value(value) {}
  BackendValue(GeoPoint value) : m_value(value) {}
  BackendValue(DocumentReference value) : m_value(std::move(value)) {}
  BackendValue(List value);
  BackendValue(Map value);

  static BackendValue serverTimestamp();
  static BackendValue deleteField();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Real; }
  bool isSentinel() const;

  // Each accessor throws BackendError "invalid-argument" when the kind differs.
  bool asBool() const;
  std::int64_t asInteger() const;
  double asReal() const;  // integers convert
  const std::string& asString() const;
  const Bytes& asBytes() const;
  Instant asTimestamp() const;
  const GeoPoint& asGeoPoint() const;
  const DocumentReference& asReference() const;
  const List& asList() const;
  const Map& asMap() const;
  // The map of this value alone: one shared with copies is copied first.
  Map& asMap();

  // The value at a nested path inside a map, absent when any step is missing or not a map.
  std::optional<BackendValue> get(const FieldPath& path) const;

  bool operator==(const BackendValue& other) const;

 private:
  // Moves the elements of a list or the values of a map into `out`; false for other kinds.
  bool releaseChildren(std::vector<BackendValue>& out);
  // True for a list or map held only here that has elements: one that needs taking apart.
  bool ownsChildren() const;

  struct ServerTimestampSentinel {
    bool operator==(const ServerTimestampSentinel&) const = default;
  };
  struct DeleteFieldSentinel {
    bool operator==(const DeleteFieldSentinel&) const = default;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Instant, GeoPoint,
               DocumentReference, std::shared_ptr<List>, std::shared_ptr<Map>,
               ServerTimestampSentinel, DeleteFieldSentinel>
      m_value;
};

// The data of a document.
using DocumentData = BackendValue::Map;

// Looks up a nested field of document data; absent when missing.
std::optional<BackendValue> fieldOf(const DocumentData& data, const FieldPath& path);

// How deeply maps and lists nest in `value`: 0 for a scalar, 1 for a map or list of scalars, and
// one more for each level below. Measured without recursion, so that a value of any depth can be
// refused before anything recursive touches it; counting stops a level past `limit`.
std::size_t nestingDepth(const BackendValue& value, std::size_t limit);
// The same for the fields of a document: a document of scalar fields has depth 0.
std::size_t nestingDepth(const DocumentData& data, std::size_t limit);

}  // namespace trevix
