/*
 * Converts between BackendValue and the JSON-shaped Value by switching on the kind and recursing
 * into lists and maps. Going to Value loses kinds: bytes, timestamps and references come back from
 * fromValue() as plain strings, and a geo point as a map. Both directions use one call or more per
 * nesting level, so depth has to be bounded beforehand.
 */
#include "backend/api/backend_value_conversion.h"

#include "backend/api/backend_error.h"
#include "base/crypto.h"

#include <algorithm>
#include <limits>

namespace trevix {

Value toValue(const BackendValue& value) {
  using Kind = BackendValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
    case Kind::ServerTimestamp:
      // A pending server timestamp has no time yet, so it reads like null.
      return nullptr;
    case Kind::Boolean:
      return value.asBool();
    case Kind::Integer:
      return value.asInteger();
    case Kind::Real:
      return value.asReal();
    case Kind::String:
      return value.asString();
    case Kind::Bytes:
      return base64Encode(value.asBytes().data);
    case Kind::Timestamp:
      // Years 1 to 9999, what every reader of the text takes, whatever was stored.
      return std::clamp(value.asTimestamp(), kEarliestCivilInstant, kLatestCivilInstant)
          .toIso8601();
    case Kind::GeoPoint:
      return Value{{"latitude", value.asGeoPoint().latitude},
                   {"longitude", value.asGeoPoint().longitude}};
    case Kind::Reference:
      return value.asReference().path();
    case Kind::List: {
      // Starts as an array so that an empty list becomes [] and not null; the map overload starts
      // from an object for the same reason.
      Value list = Value::array();
      for (const auto& element : value.asList()) list.push_back(toValue(element));
      return list;
    }
    case Kind::Map:
      return toValue(value.asMap());
    case Kind::DeleteField:
      // Leaves the switch for the throw below. A deletion nested anywhere inside a list or map
      // therefore fails the whole conversion.
      break;
  }
  throw backendError(backend_code::kInvalidArgument, "A field deletion has no value.");
}

Value toValue(const DocumentData& data) {
  Value map = Value::object();
  for (const auto& [key, element] : data) map[key] = toValue(element);
  return map;
}

BackendValue fromValue(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return BackendValue();
    case Value::value_t::boolean:
      return BackendValue(value.get<bool>());
    case Value::value_t::number_integer:
      return BackendValue(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      // Compared as unsigned, before the cast could turn a large number negative:
      // 9223372036854775807 passes and 9223372036854775808 throws.
      if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        throw backendError(
            backend_code::kInvalidArgument,
            "The integer " + std::to_string(unsignedValue) + " does not fit in 64 bits.");
      }
      return BackendValue(std::int64_t(unsignedValue));
    }
    case Value::value_t::number_float:
      return BackendValue(value.get<double>());
    case Value::value_t::string:
      return BackendValue(value.get<std::string>());
    case Value::value_t::binary:
      return BackendValue(Bytes{std::string(value.get_binary().begin(), value.get_binary().end())});
    case Value::value_t::array: {
      BackendValue::List list;
      for (const auto& element : value) list.push_back(fromValue(element));
      return BackendValue(std::move(list));
    }
    case Value::value_t::object:
      // Nested objects take the same route as a whole document, since DocumentData is the map type
      // of BackendValue.
      return BackendValue(documentDataFromValue(value));
  }
  return BackendValue();
}

DocumentData documentDataFromValue(const Value& value) {
  // Objects coming from fromValue() always pass; the check is for direct callers.
  if (!value.is_object()) {
    throw backendError(backend_code::kInvalidArgument, "Document data must be a map.");
  }
  DocumentData data;
  // Uses iterators because a plain range loop over a Value yields the elements without their keys.
  for (auto it = value.begin(); it != value.end(); ++it)
    data.emplace(it.key(), fromValue(it.value()));
  return data;
}

}  // namespace trevix
