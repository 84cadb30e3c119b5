#include "backend/api/backend_value.h"

#include "backend/api/backend_error.h"
#include "backend/api/field_path.h"

namespace trevix {

namespace {

[[noreturn]] void wrongKind(const char* wanted) {
  throw backendError(backend_code::kInvalidArgument,
                     std::string("The backend value is not ") + wanted + ".");
}

}  // namespace

BackendValue BackendValue::serverTimestamp() {
  BackendValue value;
  value.m_value = ServerTimestampSentinel{};
  return value;
}

BackendValue BackendValue::deleteField() {
  BackendValue value;
  value.m_value = DeleteFieldSentinel{};
  return value;
}

BackendValue::Kind BackendValue::kind() const {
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
  if (const auto* v = std::get_if<List>(&m_value)) return *v;
  wrongKind("a list");
}

const BackendValue::Map& BackendValue::asMap() const {
  if (const auto* v = std::get_if<Map>(&m_value)) return *v;
  wrongKind("a map");
}

BackendValue::Map& BackendValue::asMap() {
  if (auto* v = std::get_if<Map>(&m_value)) return *v;
  wrongKind("a map");
}

std::optional<BackendValue> BackendValue::get(const FieldPath& path) const {
  const BackendValue* current = this;
  for (const auto& segment : path.segments()) {
    const auto* map = std::get_if<Map>(&current->m_value);
    if (!map) return std::nullopt;
    const auto it = map->find(segment);
    if (it == map->end()) return std::nullopt;
    current = &it->second;
  }
  return *current;
}

std::optional<BackendValue> fieldOf(const DocumentData& data, const FieldPath& path) {
  const auto& segments = path.segments();
  auto it = data.find(segments.front());
  if (it == data.end()) return std::nullopt;
  if (segments.size() == 1) return it->second;
  return it->second.get(FieldPath(std::vector<std::string>(segments.begin() + 1, segments.end())));
}

}  // namespace trevix
