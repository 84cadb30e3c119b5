/*
 * Implements BackendValue, a tagged value whose lists and maps sit behind shared pointers, so that
 * a copy shares the container until the non-const asMap() separates it. The variant's index gives
 * the kind; the accessors read the stored alternative or throw, and equality compares kinds before
 * contents. Destruction and depth measurement use work lists instead of recursion. Moving from a
 * list or map leaves a null pointer behind, which the container code checks for and reads as
 * empty.
 */
#include "backend/api/backend_value.h"

#include "backend/api/backend_error.h"
#include "backend/api/field_path.h"

#include <algorithm>

namespace trevix {

namespace {

// Declared as not returning, so an accessor can end with this call and needs no return value after
// it.
[[noreturn]] void wrongKind(const char* wanted) {
  throw backendError(backend_code::kInvalidArgument,
                     std::string("The backend value is not ") + wanted + ".");
}

// What a moved-from list or map reads as.
const BackendValue::List& emptyList() {
  // Static, because asList() hands out a reference that must outlive the call.
  static const BackendValue::List empty;
  return empty;
}
const BackendValue::Map& emptyMap() {
  static const BackendValue::Map empty;
  return empty;
}

}  // namespace

// Even an empty list gets its own allocation, so a null pointer can only stem from a move.
BackendValue::BackendValue(List value) : m_value(std::make_shared<List>(std::move(value))) {}

BackendValue::BackendValue(Map value) : m_value(std::make_shared<Map>(std::move(value))) {}

bool BackendValue::operator==(const BackendValue& other) const {
  // Values of different kinds are unequal, even when they stand for the same number: integer 5
  // differs from real 5.0 here.
  if (m_value.index() != other.m_value.index()) return false;
  if (const auto* list = std::get_if<std::shared_ptr<List>>(&m_value)) {
    const auto& theirs = std::get<std::shared_ptr<List>>(other.m_value);
    // Copies of one value share it, and are equal without a look inside.
    return *list == theirs || asList() == other.asList();
  }
  if (const auto* map = std::get_if<std::shared_ptr<Map>>(&m_value)) {
    const auto& theirs = std::get<std::shared_ptr<Map>>(other.m_value);
    return *map == theirs || asMap() == other.asMap();
  }
  // Only scalars and sentinels get here. For a container this would compare the pointers, not the
  // contents.
  return m_value == other.m_value;
}

BackendValue& BackendValue::operator=(const BackendValue& other) {
  if (this != &other) {
    // Copying first matters when `other` lies inside this value, as in assigning a map's own entry
    // to the map. It also leaves this value untouched if the copy throws.
    BackendValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BackendValue& BackendValue::operator=(BackendValue&& other) noexcept {
  // Without this check a self-assignment would move the value into `replaced` and lose it.
  if (this == &other) return *this;
  // The old value goes only after the assignment: `other` may be one of its children.
  BackendValue replaced(std::move(*this));
  m_value = std::move(other.m_value);
  return *this;
}

bool BackendValue::ownsChildren() const {
  if (const auto* list = std::get_if<std::shared_ptr<List>>(&m_value)) {
    // The null check covers elements that releaseChildren() has moved from but not yet cleared.
    return *list && list->use_count() == 1 && !(*list)->empty();
  }
  if (const auto* map = std::get_if<std::shared_ptr<Map>>(&m_value)) {
    return *map && map->use_count() == 1 && !(*map)->empty();
  }
  return false;
}

BackendValue::~BackendValue() {
  // Taken apart one level at a time: the nested values end up in one flat list, so destroying
  // a value nested 100,000 deep cannot exhaust the stack. A list or map that copies still share
  // stays whole with them.
  bool deep = false;
  if (const auto* list = std::get_if<std::shared_ptr<List>>(&m_value)) {
    deep = *list && list->use_count() == 1 &&
           std::any_of((*list)->begin(), (*list)->end(),
                       [](const BackendValue& child) { return child.ownsChildren(); });
  } else if (const auto* map = std::get_if<std::shared_ptr<Map>>(&m_value)) {
    deep = *map && map->use_count() == 1 &&
           std::any_of((*map)->begin(), (*map)->end(),
                       [](const auto& entry) { return entry.second.ownsChildren(); });
  }
  // A shared, flat or scalar value needs no work list: destroying m_value then goes at most one
  // level down.
  if (!deep) return;
  std::vector<BackendValue> pending;
  releaseChildren(pending);
  // For [[[1]]], `pending` first holds [[1]]; taking that apart adds [1], whose only element is a
  // scalar and is simply cleared. Each `current` is emptied before its own destructor runs, so
  // that destructor finds nothing deep and does not recurse.
  while (!pending.empty()) {
    BackendValue current = std::move(pending.back());
    pending.pop_back();
    current.releaseChildren(pending);
  }
}

bool BackendValue::releaseChildren(std::vector<BackendValue>& out) {
  // Only children with children of their own need taking apart; the rest (scalars, shared or
  // flat containers) go with clear(), without a trip through `out`.
  if (auto* list = std::get_if<std::shared_ptr<List>>(&m_value)) {
    // Other copies still read a shared container, so its elements must not be moved out.
    if (!*list || list->use_count() != 1) return false;
    for (auto& element : **list) {
      if (element.ownsChildren()) out.push_back(std::move(element));
    }
    (*list)->clear();
    return true;
  }
  if (auto* map = std::get_if<std::shared_ptr<Map>>(&m_value)) {
    if (!*map || map->use_count() != 1) return false;
    for (auto& [key, element] : **map) {
      if (element.ownsChildren()) out.push_back(std::move(element));
    }
    (*map)->clear();
    return true;
  }
  return false;
}

BackendValue BackendValue::serverTimestamp() {
  BackendValue value;
  // Set directly because the sentinel types are private and no constructor takes them.
  value.m_value = ServerTimestampSentinel{};
  return value;
}

BackendValue BackendValue::deleteField() {
  BackendValue value;
  value.m_value = DeleteFieldSentinel{};
  return value;
}

BackendValue::Kind BackendValue::kind() const {
  // Relies on Kind listing its values in the same order as the alternatives of m_value. A kind
  // added to one must go to the same position in the other.
  return static_cast<Kind>(m_value.index());
}

bool BackendValue::isSentinel() const {
  return kind() == Kind::ServerTimestamp || kind() == Kind::DeleteField;
}

bool BackendValue::asBool() const {
  if (const auto* v = std::get_if<bool>(&m_value)) return *v;
  wrongKind("a boolean");
}

std::int64_t BackendValue::asInteger() const {
  if (const auto* v = std::get_if<std::int64_t>(&m_value)) return *v;
  wrongKind("an integer");
}

double BackendValue::asReal() const {
  if (const auto* v = std::get_if<double>(&m_value)) return *v;
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (const auto* v = std::get_if<std::int64_t>(&m_value)) return static_cast<double>(*v);
  wrongKind("a number");
}

const std::string& BackendValue::asString() const {
  if (const auto* v = std::get_if<std::string>(&m_value)) return *v;
  wrongKind("a string");
}

const Bytes& BackendValue::asBytes() const {
  if (const auto* v = std::get_if<Bytes>(&m_value)) return *v;
  wrongKind("bytes");
}

Instant BackendValue::asTimestamp() const {
  if (const auto* v = std::get_if<Instant>(&m_value)) return *v;
  wrongKind("a timestamp");
}

const GeoPoint& BackendValue::asGeoPoint() const {
  if (const auto* v = std::get_if<GeoPoint>(&m_value)) return *v;
  wrongKind("a geo point");
}

const DocumentReference& BackendValue::asReference() const {
  if (const auto* v = std::get_if<DocumentReference>(&m_value)) return *v;
  wrongKind("a document reference");
}

const BackendValue::List& BackendValue::asList() const {
  if (const auto* v = std::get_if<std::shared_ptr<List>>(&m_value)) return *v ? **v : emptyList();
  wrongKind("a list");
}

const BackendValue::Map& BackendValue::asMap() const {
  if (const auto* v = std::get_if<std::shared_ptr<Map>>(&m_value)) return *v ? **v : emptyMap();
  wrongKind("a map");
}

BackendValue::Map& BackendValue::asMap() {
  if (auto* v = std::get_if<std::shared_ptr<Map>>(&m_value)) {
    // A moved-from map gets a fresh empty one, and a shared map is cloned one level deep, with
    // nested containers still shared until they are changed in turn. Take the reference again
    // after copying this value, since the copy shares the map that the old reference points to.
    if (!*v) {
      *v = std::make_shared<Map>();
    } else if (v->use_count() > 1) {
      *v = std::make_shared<Map>(**v);
    }
    return **v;
  }
  wrongKind("a map");
}

std::optional<BackendValue> BackendValue::get(const FieldPath& path) const {
  const BackendValue* current = this;
  for (const auto& segment : path.segments()) {
    if (current->kind() != Kind::Map) return std::nullopt;
    const Map& map = current->asMap();
    const auto it = map.find(segment);
    if (it == map.end()) return std::nullopt;
    current = &it->second;
  }
  // Returns a copy, which shares a list or map instead of duplicating it. A path without segments
  // would give this value itself.
  return *current;
}

std::optional<BackendValue> fieldOf(const DocumentData& data, const FieldPath& path) {
  const auto& segments = path.segments();
  // Needs at least one segment. For the segments a, b, c it finds "a" in the document and leaves
  // b, c to get().
  auto it = data.find(segments.front());
  if (it == data.end()) return std::nullopt;
  if (segments.size() == 1) return it->second;
  return it->second.get(FieldPath(std::vector<std::string>(segments.begin() + 1, segments.end())));
}

namespace {

// Walks down from `level` one level at a time, without recursion.
std::size_t depthBelow(std::vector<const BackendValue*> level, std::size_t limit) {
  std::size_t depth = 0;
  std::vector<const BackendValue*> next;
  // The walk may go one level past `limit`, so a caller can tell "too deep" from "just at the
  // limit". With limit 2, a value nested 5 deep gives 3.
  while (!level.empty() && depth <= limit) {
    next.clear();
    bool nested = false;
    for (const BackendValue* value : level) {
      if (value->kind() == BackendValue::Kind::List) {
        // An empty list or map counts as a level too, so [] has depth 1.
        nested = true;
        for (const auto& element : value->asList()) next.push_back(&element);
      } else if (value->kind() == BackendValue::Kind::Map) {
        nested = true;
        for (const auto& [key, element] : value->asMap()) next.push_back(&element);
      }
    }
    if (!nested) break;
    ++depth;
    level.swap(next);
  }
  return depth;
}

}  // namespace

std::size_t nestingDepth(const BackendValue& value, std::size_t limit) {
  return depthBelow({&value}, limit);
}

std::size_t nestingDepth(const DocumentData& data, std::size_t limit) {
  std::vector<const BackendValue*> fields;
  fields.reserve(data.size());
  // The fields form the first level and the document itself is not counted, so a document holding
  // one flat list has depth 1.
  for (const auto& [key, value] : data) fields.push_back(&value);
  return depthBelow(std::move(fields), limit);
}

}  // namespace trevix
