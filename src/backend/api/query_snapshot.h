#pragma once

#include "backend/api/document_snapshot.h"

#include <vector>

namespace trevix {

enum class DocumentChangeType { Added, Modified, Removed };

// How one document changed since the listener's previous snapshot. The indexes are positions
// in the previous and in the new snapshot, -1 where the document is not in it.
struct DocumentChange {
  DocumentChangeType type;
  DocumentSnapshot document;
  int oldIndex = -1;
  int newIndex = -1;
};

// The documents of a query in its order, with the changes since the previous snapshot delivered
// to the same listener (for the first snapshot, every document as added).
class QuerySnapshot {
 public:
  QuerySnapshot(std::vector<DocumentSnapshot> documents, std::vector<DocumentChange> changes,
                SnapshotMetadata metadata);

  const std::vector<DocumentSnapshot>& documents() const { return m_documents; }
  const std::vector<DocumentChange>& changes() const { return m_changes; }
  const SnapshotMetadata& metadata() const { return m_metadata; }
  std::size_t size() const { return m_documents.size(); }
  bool empty() const { return m_documents.empty(); }

 private:
  std::vector<DocumentSnapshot> m_documents;
  std::vector<DocumentChange> m_changes;
  SnapshotMetadata m_metadata;
};

}  // namespace trevix
