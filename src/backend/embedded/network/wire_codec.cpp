/*
 * Converts the backend's values, queries, writes, watches, storage metadata and sessions to JSON
 * and back, and carries failures across the same way. The encode overloads lean on encodeValue,
 * which walks lists and maps recursively, and the decoders lean on decodeValueAt, its mirror
 * image. Small accessors such as member, text and integer test presence and JSON type for the
 * decoders, and a mismatch ends in malformed, which throws. Key names, "$" tags and enum numbers
 * are repeated in both directions, so a change to one side needs the same change in the other. No
 * state is kept between calls.
 */
#include "backend/embedded/network/wire_codec.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/field_path.h"
#include "base/crypto.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace trevix::wire {

namespace {

// Being noreturn, it can stand as the last statement of a function that returns a value, as at the
// end of decodeValueAt. The text in `what` becomes part of the message, so it names the form that
// failed.
[[noreturn]] void malformed(const std::string& what) {
  throw backendError(backend_code::kInvalidArgument, "The message holds a malformed " + what + ".");
}

// The member of an object, checked for its JSON type.
const Value& member(const Value& json, const char* key, Value::value_t type, const char* what) {
  // Anything that is not an object is malformed too, so callers may pass in a list element they
  // have not checked, as decodeWrites does. The reference returned points into `json` and is valid
  // only as long as that value is.
  if (!json.is_object()) malformed(what);
  const auto it = json.find(key);
  if (it == json.end()) malformed(what);
  // The JSON library parses 5 as unsigned and -5 as signed, so a request for an integer must
  // accept both. A number written 5.0 is a float and is refused as an integer.
  const bool matches = it->type() == type ||
                       (type == Value::value_t::number_integer && it->is_number_unsigned()) ||
                       (type == Value::value_t::number_float && it->is_number());
  if (!matches) malformed(what);
  return *it;
}

const std::string& text(const Value& json, const char* key, const char* what) {
  return member(json, key, Value::value_t::string, what).get_ref<const std::string&>();
}

std::int64_t integer(const Value& json, const char* key, const char* what) {
  const Value& value = member(json, key, Value::value_t::number_integer, what);
  // Guards the conversion below: 9223372036854775807 passes, while 9223372036854775808 fits only
  // the unsigned form and would come out as another number.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    malformed(what);
  }
  return value.get<std::int64_t>();
}

bool flag(const Value& json, const char* key, const char* what) {
  return member(json, key, Value::value_t::boolean, what).get<bool>();
}

const Value& array(const Value& json, const char* key, const char* what) {
  return member(json, key, Value::value_t::array, what);
}

std::optional<std::string> optionalText(const Value& json, const char* key, const char* what) {
  // A missing key and an explicit null both mean "no value", while a number or an object is
  // refused by text. The contains test has to come first, because operator[] on a const object
  // requires the key to exist.
  if (!json.contains(key) || json[key].is_null()) return std::nullopt;
  return text(json, key, what);
}

// Recurses without counting depth; the public encode measures the nesting before it calls this.
Value encodeValue(const BackendValue& value) {
  switch (value.kind()) {
    case BackendValue::Kind::Null:
      return nullptr;
    case BackendValue::Kind::Boolean:
      return value.asBool();
    case BackendValue::Kind::Integer:
      return value.asInteger();
    case BackendValue::Kind::Real: {
      const double real = value.asReal();
      // JSON has no NaN or infinity and the library would write them as null, so they travel by
      // name: negative infinity becomes {"$real": "-Infinity"}. A finite 2.0 stays a float and is
      // dumped as 2.0, which keeps it apart from the integer 2.
      if (std::isfinite(real)) return real;
      return Value{{"$real", std::isnan(real) ? "NaN" : real > 0 ? "Infinity" : "-Infinity"}};
    }
    case BackendValue::Kind::String:
      return value.asString();
    case BackendValue::Kind::Bytes:
      return Value{{"$bytes", base64Encode(value.asBytes().data)}};
    case BackendValue::Kind::Timestamp:
      // A plain integer count of microseconds: one second after the epoch is {"$time": 1000000}.
      return Value{{"$time", value.asTimestamp().microsecondsSinceEpoch()}};
    case BackendValue::Kind::GeoPoint:
      return Value{
          {"$geo", Value::array({value.asGeoPoint().latitude, value.asGeoPoint().longitude})}};
    case BackendValue::Kind::Reference:
      return Value{{"$ref", value.asReference().path()}};
    case BackendValue::Kind::List: {
      Value list = Value::array();
      for (const auto& element : value.asList()) list.push_back(encodeValue(element));
      return list;
    }
    case BackendValue::Kind::Map: {
      Value fields = Value::object();
      for (const auto& [key, field] : value.asMap()) fields[key] = encodeValue(field);
      // The wrapper keeps user keys apart from tags. A map whose only key is "$time" is sent as
      // {"$map": {"$time": 5}}, so it cannot be read back as a timestamp.
      return Value{{"$map", std::move(fields)}};
    }
    case BackendValue::Kind::ServerTimestamp:
      return Value{{"$serverTimestamp", true}};
    case BackendValue::Kind::DeleteField:
      return Value{{"$delete", true}};
  }
  return nullptr;
}

// Reads one value found at nesting level `depth`. The outermost value is at 0, and a list element
// or map field is one deeper than its container; the "$map" wrapper adds nothing. In {"$map":
// {"a": [1]}} the map is at 0, the list at 1 and the number at 2. Level 64 is still read and 65 is
// refused, which bounds the recursion whatever the input.
BackendValue decodeValueAt(const Value& json, std::size_t depth) {
  if (depth > kMaximumDepth) malformed("value (nested too deeply)");
  switch (json.type()) {
    case Value::value_t::null:
      return nullptr;
    case Value::value_t::boolean:
      return json.get<bool>();
    case Value::value_t::number_integer:
      return json.get<std::int64_t>();
    case Value::value_t::number_unsigned:
      // Tested before the conversion, for the same reason as in integer: a larger number would
      // silently change its value.
      if (json.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        malformed("integer");
      }
      return json.get<std::int64_t>();
    case Value::value_t::number_float:
      return json.get<double>();
    case Value::value_t::string:
      return json.get<std::string>();
    case Value::value_t::array: {
      BackendValue::List list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(decodeValueAt(element, depth + 1));
      return list;
    }
    case Value::value_t::object:
      break;
    default:
      malformed("value");
  }
  // From here on the value is an object, and an object is legal only as a single tag. Both {} and
  // {"a": 1, "b": 2} stop here; an empty map has to arrive as {"$map": {}}.
  if (json.size() != 1) malformed("value");
  // The iterator owns the key it hands out: keep it, not a reference into a temporary.
  const auto only = json.begin();
  const std::string& tag = only.key();
  const Value& body = only.value();
  if (tag == "$map") {
    if (!body.is_object()) malformed("map");
    BackendValue::Map map;
    for (const auto& [key, field] : body.items()) map.emplace(key, decodeValueAt(field, depth + 1));
    return map;
  }
  // An unknown name such as "inf" matches none of the returns, fails the remaining tag tests and
  // reaches the malformed at the end.
  if (tag == "$real" && body.is_string()) {
    const std::string& name = body.get_ref<const std::string&>();
    if (name == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (name == "Infinity") return std::numeric_limits<double>::infinity();
    if (name == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  if (tag == "$bytes" && body.is_string()) {
    // base64Decode reports bad text as an Error; it is turned into the same invalid-argument
    // failure that the other branches give.
    try {
      return Bytes{base64Decode(body.get_ref<const std::string&>())};
    } catch (const Error&) {
      malformed("byte string");
    }
  }
  if (tag == "$time" && (body.is_number_integer())) {
    const Instant time = Instant::fromMicrosecondsSinceEpoch(body.get<std::int64_t>());
    // Both limits are themselves accepted; only instants beyond them are refused.
    if (time < kEarliestCivilInstant || time > kLatestCivilInstant) malformed("time");
    return time;
  }
  // The tests run from left to right, so body[0] and body[1] are touched only once the body is
  // known to be an array of two. Whole numbers are accepted: [10, 20] gives latitude 10.0 and
  // longitude 20.0.
  if (tag == "$geo" && body.is_array() && body.size() == 2 && body[0].is_number() &&
      body[1].is_number()) {
    return GeoPoint{body[0].get<double>(), body[1].get<double>()};
  }
  if (tag == "$ref" && body.is_string()) {
    return DocumentReference(body.get_ref<const std::string&>());
  }
  // The body must be exactly true. {"$serverTimestamp": false} is malformed, not a way to switch
  // the sentinel off.
  if (tag == "$serverTimestamp" && body == true) return BackendValue::serverTimestamp();
  if (tag == "$delete" && body == true) return BackendValue::deleteField();
  malformed("value");
}

// Sent as an array of segments and not as joined text, so a segment with a dot in it stays whole
// without escaping: ["a.b", "c"] is two segments.
Value encodePath(const FieldPath& path) {
  return path.segments();
}

FieldPath decodePath(const Value& json) {
  // An empty array is refused, so FieldPath is built from at least one segment.
  if (!json.is_array() || json.empty()) malformed("field path");
  std::vector<std::string> segments;
  for (const auto& segment : json) {
    if (!segment.is_string()) malformed("field path");
    segments.push_back(segment.get<std::string>());
  }
  return FieldPath(std::move(segments));
}

// Elements start at depth 1, as if the list were itself a value at depth 0. They thus get the same
// limit as the elements of a list read by decodeValue.
std::vector<BackendValue> decodeList(const Value& json) {
  if (!json.is_array()) malformed("list");
  std::vector<BackendValue> values;
  for (const auto& element : json) values.push_back(decodeValueAt(element, 1));
  return values;
}

// "key" is left out when the bound has none, and decodeRealtimeQuery then hands an empty optional
// to the builder. "value" is written even when it is a Null, because its presence is what makes
// the entry a bound.
Value encodeBound(const std::optional<RealtimeBound>& bound) {
  if (!bound) return nullptr;
  Value json{{"value", encodeValue(bound->value)}};
  if (bound->key) json["key"] = *bound->key;
  return json;
}

// An array of [key, value] pairs keeps the order of the entries and any repeated key, which a JSON
// object would not.
Value encodeCustom(const CustomMetadata& custom) {
  Value list = Value::array();
  for (const auto& [key, value] : custom) list.push_back(Value::array({key, value}));
  return list;
}

CustomMetadata decodeCustom(const Value& json) {
  if (!json.is_array()) malformed("custom metadata");
  CustomMetadata custom;
  for (const auto& pair : json) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      malformed("custom metadata");
    }
    custom.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return custom;
}

}  // namespace

Value encode(const BackendValue& value) {
  // Runs before encodeValue, so that a value nested too deeply fails at the sender with a clear
  // message and is not left for the receiver to refuse.
  if (nestingDepth(value, kMaximumDepth) > kMaximumDepth) {
    throw backendError(backend_code::kInvalidArgument, "The value is nested too deeply to send.");
  }
  return encodeValue(value);
}

BackendValue decodeValue(const Value& json) {
  return decodeValueAt(json, 0);
}

// Wraps the fields in a Map value, so a document travels as {"$map": {...}} and takes the depth
// check with it.
Value encode(const DocumentData& data) {
  return encode(BackendValue(data));
}

DocumentData decodeData(const Value& json) {
  BackendValue value = decodeValue(json);
  // The kind has to be tested after decoding, since a JSON object need not be a map: {"$time": 0}
  // is an object as well, but decodes to a timestamp.
  if (value.kind() != BackendValue::Kind::Map) malformed("document");
  return std::move(value.asMap());
}

// The result has "group", "scope", "filters" and "order" in every case. "limit", "last" and
// "cursor" appear only when set, and decodeQuery goes by their presence.
Value encode(const Query& query) {
  Value groups = Value::array();
  for (const auto& group : query.filterGroups()) {
    Value filters = Value::array();
    for (const auto& filter : group) {
      // The operator travels as its enumerator number, so both ends must be built with the same
      // order of FilterOperator.
      filters.push_back({{"field", encodePath(filter.field)},
                         {"op", int(filter.op)},
                         {"value", encode(filter.value)}});
    }
    groups.push_back(std::move(filters));
  }
  Value order = Value::array();
  for (const auto& key : query.explicitOrder()) {
    order.push_back(
        {{"field", encodePath(key.field)}, {"descending", key.direction == Direction::Descending}});
  }
  Value json{{"group", query.isCollectionGroup()},
             {"scope", query.scope()},
             {"filters", std::move(groups)},
             {"order", std::move(order)}};
  if (query.limitCount()) {
    json["limit"] = *query.limitCount();
    json["last"] = query.limitType() == LimitType::Last;
  }
  if (const auto& cursor = query.cursor()) {
    // "values" is written even when a document is given, but decodeQuery ignores it once it finds
    // "document".
    Value encoded{{"values", Value::array()}};
    for (const auto& value : cursor->values) encoded["values"].push_back(encode(value));
    if (cursor->document) encoded["document"] = cursor->document->path();
    if (cursor->documentData) encoded["data"] = encode(*cursor->documentData);
    json["cursor"] = std::move(encoded);
  }
  return json;
}

// Rebuilt through Query's own builders, so a query from the wire passes the checks a local one
// passed.
Query decodeQuery(const Value& json) {
  const char* what = "query";
  const std::string& scope = text(json, "scope", what);
  Query query =
      flag(json, "group", what) ? Query::collectionGroup(scope) : Query(CollectionReference(scope));
  std::vector<std::vector<FieldFilter>> groups;
  for (const auto& group : array(json, "filters", what)) {
    if (!group.is_array()) malformed(what);
    std::vector<FieldFilter> filters;
    for (const auto& filter : group) {
      const std::int64_t op = integer(filter, "op", what);
      // The range is tested before the cast to the enum. It takes 0 as the first operator and
      // NotIn as the last, so an operator added after NotIn is refused until this bound is moved.
      if (op < 0 || op > std::int64_t(FilterOperator::NotIn)) malformed(what);
      filters.push_back(
          FieldFilter{decodePath(member(filter, "field", Value::value_t::array, what)),
                      FilterOperator(op), decodeValue(filter.at("value"))});
    }
    groups.push_back(std::move(filters));
  }
  // A query without filters arrives as one empty group, [[]], for which whereAnyOf is skipped. An
  // outer array with no group at all is malformed.
  if (groups.empty()) malformed(what);
  if (!(groups.size() == 1 && groups.front().empty())) query = query.whereAnyOf(std::move(groups));
  // One orderBy call for each key, in array order, so the first key sent is also the first one
  // given to the builder.
  for (const auto& key : array(json, "order", what)) {
    query =
        query.orderBy(decodePath(member(key, "field", Value::value_t::array, what)),
                      flag(key, "descending", what) ? Direction::Descending : Direction::Ascending);
  }
  if (json.contains("limit")) {
    const std::int64_t limit = integer(json, "limit", what);
    // Accepts 1 up to the largest int, so zero and negative limits are refused and the casts to
    // int below cannot lose digits.
    if (limit <= 0 || limit > std::numeric_limits<int>::max()) malformed(what);
    query = flag(json, "last", what) ? query.limitToLast(int(limit)) : query.limit(int(limit));
  }
  // Applied last, so startAfter is called on a query that already has its filters, order and
  // limit.
  if (json.contains("cursor")) {
    const Value& cursor = json["cursor"];
    // This form needs "data" too, because the snapshot given to startAfter is rebuilt from the
    // path and the fields. Its metadata is not sent and takes default values.
    if (cursor.contains("document")) {
      DocumentReference document(text(cursor, "document", what));
      DocumentData data = decodeData(member(cursor, "data", Value::value_t::object, what));
      query = query.startAfter(DocumentSnapshot(document, std::move(data), SnapshotMetadata{}));
    } else {
      query = query.startAfter(decodeList(array(cursor, "values", what)));
    }
  }
  return query;
}

// Each entry has only the members its kind uses: a Set adds "merge" and "data", an Update adds
// "updates", and a Delete is just "kind" and "document".
Value encode(const std::vector<DocumentWrite>& writes) {
  Value list = Value::array();
  for (const auto& write : writes) {
    Value json{{"kind", int(write.kind)}, {"document", write.document.path()}};
    if (write.kind == DocumentWrite::Kind::Set) {
      json["merge"] = write.mode == SetMode::Merge;
      json["data"] = encode(write.data);
    }
    if (write.kind == DocumentWrite::Kind::Update) {
      Value updates = Value::array();
      for (const auto& [path, value] : write.updates) {
        // Value::array is needed here: with plain braces the library takes a list of two-element
        // arrays that start with a string for an object. The path ["a", "b"] with the value ["c",
        // 1] would turn into {"a": "b", "c": 1}.
        updates.push_back(Value::array({encodePath(path), encode(value)}));
      }
      json["updates"] = std::move(updates);
    }
    list.push_back(std::move(json));
  }
  return list;
}

std::vector<DocumentWrite> decodeWrites(const Value& json) {
  const char* what = "write";
  if (!json.is_array()) malformed(what);
  std::vector<DocumentWrite> writes;
  for (const auto& entry : json) {
    const std::int64_t kind = integer(entry, "kind", what);
    // As with filter operators, the number must lie between 0 and the last enumerator, here
    // Delete, before it is cast.
    if (kind < 0 || kind > std::int64_t(DocumentWrite::Kind::Delete)) malformed(what);
    // Mode, data and updates start out neutral, and the branches below fill in those that belong
    // to the kind. Members that the kind does not use are ignored, not refused.
    DocumentWrite write{DocumentWrite::Kind(kind),
                        DocumentReference(text(entry, "document", what)),
                        SetMode::Overwrite,
                        {},
                        {}};
    if (write.kind == DocumentWrite::Kind::Set) {
      write.mode = flag(entry, "merge", what) ? SetMode::Merge : SetMode::Overwrite;
      write.data = decodeData(member(entry, "data", Value::value_t::object, what));
    }
    if (write.kind == DocumentWrite::Kind::Update) {
      for (const auto& update : array(entry, "updates", what)) {
        if (!update.is_array() || update.size() != 2) malformed(what);
        write.updates.emplace_back(decodePath(update[0]), decodeValue(update[1]));
      }
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

Value encode(const std::vector<ReadPrecondition>& reads) {
  Value list = Value::array();
  for (const auto& read : reads) {
    list.push_back({{"path", read.path}, {"exists", read.exists}, {"version", read.version}});
  }
  return list;
}

// One bad entry throws and drops the whole list, so the caller never goes on with only some of the
// reads.
std::vector<ReadPrecondition> decodeReads(const Value& json) {
  const char* what = "transaction read";
  if (!json.is_array()) malformed(what);
  std::vector<ReadPrecondition> reads;
  for (const auto& read : json) {
    reads.push_back(ReadPrecondition{text(read, "path", what), flag(read, "exists", what),
                                     integer(read, "version", what)});
  }
  return reads;
}

Value encode(const StoredDocument& document) {
  Value json{{"path", document.path}, {"version", document.version}};
  // A missing "data" differs from an empty document: without the key the optional stays empty on
  // the other side, while {"$map": {}} is a document with no fields.
  if (document.data) json["data"] = encode(*document.data);
  return json;
}

StoredDocument decodeStored(const Value& json) {
  const char* what = "document";
  StoredDocument document;
  document.path = text(json, "path", what);
  document.version = integer(json, "version", what);
  // The text call above has already refused anything but an object, so this lookup needs no check
  // of its own.
  if (json.contains("data")) document.data = decodeData(json["data"]);
  return document;
}

Value encode(const std::vector<StoredDocument>& documents) {
  Value list = Value::array();
  for (const auto& document : documents) list.push_back(encode(document));
  return list;
}

std::vector<StoredDocument> decodeStoredList(const Value& json) {
  if (!json.is_array()) malformed("document list");
  std::vector<StoredDocument> documents;
  for (const auto& entry : json) documents.push_back(decodeStored(entry));
  return documents;
}

Value encode(const WatchTarget& target) {
  Value json = Value::object();
  if (target.documentPath) json["document"] = *target.documentPath;
  if (target.query) json["query"] = encode(*target.query);
  return json;
}

WatchTarget decodeWatchTarget(const Value& json) {
  WatchTarget target;
  target.documentPath = optionalText(json, "document", "watch");
  if (json.contains("query")) target.query = decodeQuery(json["query"]);
  // One of the two is enough and both together are accepted. A `json` that is not an object also
  // ends here, because contains is false for it and both members stay empty.
  if (!target.documentPath && !target.query) malformed("watch");
  return target;
}

Value encode(const WatchUpdate& update) {
  Value json{{"documents", encode(update.documents)}};
  if (update.membership) json["membership"] = *update.membership;
  return json;
}

WatchUpdate decodeWatchUpdate(const Value& json) {
  WatchUpdate update;
  update.documents = decodeStoredList(array(json, "documents", "watch update"));
  if (json.contains("membership")) {
    // Created before the loop, so that an empty array gives a membership with no paths. That is
    // not the same as a missing key, which leaves the optional unset.
    update.membership.emplace();
    for (const auto& path : array(json, "membership", "watch update")) {
      if (!path.is_string()) malformed("watch update");
      update.membership->push_back(path.get<std::string>());
    }
  }
  return update;
}

// The path is the only member written in every case; the others are left out when unset, and
// decodeRealtimeQuery then skips the matching builder call.
Value encode(const RealtimeQuery& query) {
  Value json{{"path", query.reference().path()}};
  if (query.orderChild()) json["orderChild"] = *query.orderChild();
  if (query.start()) json["start"] = encodeBound(query.start());
  if (query.endBeforeBound()) json["endBefore"] = encodeBound(query.endBeforeBound());
  if (query.equal()) json["equal"] = encodeBound(query.equal());
  if (query.lastCount()) json["last"] = *query.lastCount();
  return json;
}

// Rebuilt through the query's own builders, as for document queries.
RealtimeQuery decodeRealtimeQuery(const Value& json) {
  const char* what = "realtime query";
  RealtimeQuery query(RealtimeReference(text(json, "path", what)));
  if (json.contains("orderChild")) {
    std::vector<std::string> segments;
    for (const auto& segment : array(json, "orderChild", what)) {
      if (!segment.is_string()) malformed(what);
      segments.push_back(segment.get<std::string>());
    }
    // The child path is sent as segments and joined again here, since orderByChild takes a single
    // path.
    query = query.orderByChild(realtime_path::join(segments));
  }
  // Reads one of the three optional bounds. A missing key gives nullopt, while an entry without
  // "value" is malformed. {"value": null} is a real bound at Null, which is why presence is tested
  // and not null.
  const auto bound = [&](const char* key) -> std::optional<RealtimeBound> {
    if (!json.contains(key)) return std::nullopt;
    const Value& entry = json[key];
    if (!entry.is_object() || !entry.contains("value")) malformed(what);
    return RealtimeBound{decodeValue(entry["value"]), optionalText(entry, "key", what)};
  };
  if (auto start = bound("start")) query = query.startAt(start->value, start->key);
  if (auto end = bound("endBefore")) query = query.endBefore(end->value, end->key);
  if (auto equal = bound("equal")) query = query.equalTo(equal->value, equal->key);
  if (json.contains("last")) {
    const std::int64_t last = integer(json, "last", what);
    // The same range as the limit of a document query, 1 up to the largest int, which makes the
    // cast below exact.
    if (last <= 0 || last > std::numeric_limits<int>::max()) malformed(what);
    query = query.limitToLast(int(last));
  }
  return query;
}

// The outer object has no "$map" tag because it is not itself a value: its keys are paths, and
// only what stands under them is in the tagged form.
Value encode(const RealtimeUpdates& updates) {
  Value json = Value::object();
  for (const auto& [path, value] : updates) json[path] = encode(value);
  return json;
}

RealtimeUpdates decodeRealtimeUpdates(const Value& json) {
  if (!json.is_object()) malformed("realtime update");
  RealtimeUpdates updates;
  for (const auto& [path, value] : json.items()) updates.emplace(path, decodeValue(value));
  return updates;
}

// The order of the keys travels as an array of its own, because the members of a JSON object have
// no order to rely on.
Value encode(const RealtimeView& view) {
  return {{"stored", encode(view.stored)}, {"order", view.order}};
}

RealtimeView decodeRealtimeView(const Value& json) {
  RealtimeView view;
  if (!json.is_object() || !json.contains("stored")) malformed("realtime view");
  view.stored = decodeValue(json["stored"]);
  for (const auto& key : array(json, "order", "realtime view")) {
    if (!key.is_string()) malformed("realtime view");
    view.order.push_back(key.get<std::string>());
  }
  return view;
}

Value encode(const UploadMetadata& metadata) {
  return {{"contentType", metadata.contentType}, {"custom", encodeCustom(metadata.customMetadata)}};
}

UploadMetadata decodeUploadMetadata(const Value& json) {
  return UploadMetadata{text(json, "contentType", "upload"),
                        decodeCustom(array(json, "custom", "upload"))};
}

// "updated" is a bare count of microseconds without the "$time" tag, since the reader knows the
// field's type and does not go through decodeValue.
Value encode(const StorageMetadata& metadata) {
  return {{"path", metadata.path},
          {"contentType", metadata.contentType},
          {"custom", encodeCustom(metadata.customMetadata)},
          {"size", metadata.size},
          {"updated", metadata.updated.microsecondsSinceEpoch()}};
}

StorageMetadata decodeStorageMetadata(const Value& json) {
  const char* what = "object metadata";
  StorageMetadata metadata;
  metadata.path = text(json, "path", what);
  metadata.contentType = text(json, "contentType", what);
  metadata.customMetadata = decodeCustom(array(json, "custom", what));
  metadata.size = integer(json, "size", what);
  metadata.updated = Instant::fromMicrosecondsSinceEpoch(integer(json, "updated", what));
  return metadata;
}

// Display name and email are left out when unset. The decoder reads them through optionalText, so
// an explicit null would count as unset too.
Value encode(const AuthSession& session) {
  Value user{{"uid", session.user.uid}};
  if (session.user.displayName) user["displayName"] = *session.user.displayName;
  if (session.user.email) user["email"] = *session.user.email;
  return {{"sessionToken", session.sessionToken}, {"user", std::move(user)}};
}

AuthSession decodeAuthSession(const Value& json) {
  const char* what = "session";
  const Value& user = member(json, "user", Value::value_t::object, what);
  return AuthSession{text(json, "sessionToken", what),
                     AuthUser{text(user, "uid", what), optionalText(user, "displayName", what),
                              optionalText(user, "email", what)}};
}

// `error` must hold an exception, because rethrowing a null pointer is undefined. Rethrowing
// recovers the concrete type, which then selects the branch.
Value encodeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CallableError& failure) {
    Value json{{"code", failure.code()}, {"message", failure.message()}};
    // Details are already JSON and go out as they are, without "$" tags; decodeError hands them on
    // in the same way.
    if (!failure.details().is_null()) json["details"] = failure.details();
    return json;
  } catch (const BackendError& failure) {
    return {{"code", failure.code()}, {"message", failure.message()}};
  } catch (...) {
    return {{"code", backend_code::kInternal}, {"message", "The backend server failed."}};
  }
}

std::exception_ptr decodeError(const Value& json, bool callable) {
  // A bad body does not throw here, as the caller is already dealing with a failure; it becomes an
  // internal error instead. Code and message are taken together or not at all, so {"code": "x"}
  // alone gives both defaults.
  const bool wellFormed = json.is_object() && json.contains("code") && json["code"].is_string() &&
                          json.contains("message") && json["message"].is_string();
  const std::string code =
      wellFormed ? json["code"].get<std::string>() : std::string(backend_code::kInternal);
  const std::string message = wellFormed
                                  ? json["message"].get<std::string>()
                                  : std::string("The backend server sent a malformed error.");
  if (callable) {
    // value() throws on anything but an object, hence the test. Details are kept even when the
    // code or message was malformed.
    return std::make_exception_ptr(
        CallableError(code, message, json.is_object() ? json.value("details", Value()) : Value()));
  }
  return std::make_exception_ptr(BackendError(code, message));
}

}  // namespace trevix::wire
