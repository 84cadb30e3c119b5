#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/document_reference.h"

#include <optional>

namespace trevix {

class FieldPath;

struct SnapshotMetadata {
  bool fromCache = false;         // served from the local cache, not confirmed by the server
  bool hasPendingWrites = false;  // includes local writes the server has not acknowledged
  bool operator==(const SnapshotMetadata&) const = default;
};

// One document as read at one moment; `exists()` is false for a missing document.
class DocumentSnapshot {
 public:
  DocumentSnapshot(DocumentReference reference, std::optional<DocumentData> data,
                   SnapshotMetadata metadata);

  const DocumentReference& reference() const { return m_reference; }
  std::string id() const { return m_reference.id(); }
  bool exists() const { return m_data.has_value(); }
  // The fields; empty for a missing document.
  const DocumentData& data() const;
  std::optional<BackendValue> get(const FieldPath& field) const;
  const SnapshotMetadata& metadata() const { return m_metadata; }

 private:
  DocumentReference m_reference;
  std::optional<DocumentData> m_data;
  SnapshotMetadata m_metadata;
};

}  // namespace trevix
