/*
 * Builds document and query snapshots from data already read, and looks fields up without failing
 * on a missing document.
 */
#include "backend/api/document_snapshot.h"

#include "backend/api/field_path.h"
#include "backend/api/query_snapshot.h"

#include <utility>

namespace trevix {

DocumentSnapshot::DocumentSnapshot(DocumentReference reference, std::optional<DocumentData> data,
                                   SnapshotMetadata metadata)
    : m_reference(std::move(reference)), m_data(std::move(data)), m_metadata(metadata) {}

const DocumentData& DocumentSnapshot::data() const {
  // Static, so the reference returned for a missing document stays valid.
  static const DocumentData kEmpty;
  return m_data ? *m_data : kEmpty;
}

std::optional<BackendValue> DocumentSnapshot::get(const FieldPath& field) const {
  // A missing document and a missing field both read as absent; exists() tells them apart.
  if (!m_data) return std::nullopt;
  return fieldOf(*m_data, field);
}

QuerySnapshot::QuerySnapshot(std::vector<DocumentSnapshot> documents,
                             std::vector<DocumentChange> changes, SnapshotMetadata metadata)
    : m_documents(std::move(documents)), m_changes(std::move(changes)), m_metadata(metadata) {}

}  // namespace trevix
