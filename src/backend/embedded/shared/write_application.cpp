/*
 * Computes the state a document has after one write, from its state before. applyWrite picks the
 * path by kind of write: an overwrite builds the new state from the write's data alone, while a
 * merge and an update change a copy of the old state through mergeInto and putAt. Both hand the
 * values they store to resolve, which replaces server timestamps and rejects misplaced sentinels.
 * Since the work is done on copies, a write that throws halfway leaves the caller's state
 * untouched.
 */
#include "backend/embedded/shared/write_application.h"

#include "backend/api/backend_error.h"

#include <utility>

namespace trevix {

namespace {

BackendValue resolve(const BackendValue& value, const WriteContext& context) {
  switch (value.kind()) {
    case BackendValue::Kind::ServerTimestamp:
      return context.serverTime ? BackendValue(*context.serverTime) : BackendValue();
    case BackendValue::Kind::DeleteField:
      throw backendError(backend_code::kInvalidArgument,
                         "A field can only be deleted by an update or a merge.");
    case BackendValue::Kind::List: {
      BackendValue::List list;
      for (const auto& element : value.asList()) {
        if (element.isSentinel()) {
          throw backendError(backend_code::kInvalidArgument,
                             "A write sentinel cannot stand inside a list.");
        }
        list.push_back(element);
      }
      return BackendValue(std::move(list));
    }
    case BackendValue::Kind::Map: {
      BackendValue::Map map;
      for (const auto& [key, element] : value.asMap()) map.emplace(key, resolve(element, context));
      return BackendValue(std::move(map));
    }
    default:
      return value;
  }
}

// Puts `value` at `segments` (creating or replacing intermediate maps), or removes the field.
void putAt(DocumentData& data, const std::vector<std::string>& segments, std::size_t index,
           const BackendValue& value, const WriteContext& context) {
  // The path must have at least one segment, as the recursion ends only at the last one. Setting
  // a.b to 1 on {a: 5} replaces the 5 with an empty map and then gives {a: {b: 1}}.
  const std::string& segment = segments[index];
  if (index + 1 == segments.size()) {
    if (value.kind() == BackendValue::Kind::DeleteField) {
      data.erase(segment);
    } else {
      data.insert_or_assign(segment, resolve(value, context));
    }
    return;
  }
  auto it = data.find(segment);
  if (it == data.end() || it->second.kind() != BackendValue::Kind::Map) {
    // Without this return, deleting a.b on {a: 5} would turn the 5 into an empty map.
    if (value.kind() == BackendValue::Kind::DeleteField) return;  // nothing to delete
    it = data.insert_or_assign(segment, BackendValue(BackendValue::Map{})).first;
  }
  putAt(it->second.asMap(), segments, index + 1, value, context);
}

void mergeInto(DocumentData& target, const DocumentData& source, const WriteContext& context) {
  for (const auto& [key, value] : source) {
    // Merging {a: {y: 2}} into {a: {x: 1}} keeps x, but an empty map takes the last branch and
    // replaces the old value: {a: {}} leaves a empty.
    if (value.kind() == BackendValue::Kind::Map && !value.asMap().empty()) {
      auto it = target.find(key);
      if (it == target.end() || it->second.kind() != BackendValue::Kind::Map) {
        it = target.insert_or_assign(key, BackendValue(BackendValue::Map{})).first;
      }
      mergeInto(it->second.asMap(), value.asMap(), context);
    } else if (value.kind() == BackendValue::Kind::DeleteField) {
      target.erase(key);
    } else {
      target.insert_or_assign(key, resolve(value, context));
    }
  }
}

}  // namespace

std::optional<DocumentData> applyWrite(const std::optional<DocumentData>& before,
                                       const DocumentWrite& write, const WriteContext& context) {
  switch (write.kind) {
    case DocumentWrite::Kind::Delete:
      return std::nullopt;
    case DocumentWrite::Kind::Set:
      if (write.mode == SetMode::Overwrite)
        return resolve(BackendValue(write.data), context).asMap();
      {
        // A merge into a missing document starts from an empty one and so creates it.
        DocumentData data = before.value_or(DocumentData{});
        mergeInto(data, write.data, context);
        return data;
      }
    case DocumentWrite::Kind::Update: {
      if (!before) {
        if (!context.strict) return std::nullopt;
        throw backendError(backend_code::kNotFound,
                           "No document to update: " + write.document.path() + ".");
      }
      DocumentData data = *before;
      // Updates apply in order, each to the result of those before it.
      for (const auto& [field, value] : write.updates) {
        if (field.isDocumentId()) {
          throw backendError(backend_code::kInvalidArgument, "The document id is not a field.");
        }
        putAt(data, field.segments(), 0, value, context);
      }
      return data;
    }
  }
  return before;
}

}  // namespace trevix
