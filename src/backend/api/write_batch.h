#pragma once

#include "backend/api/document_write.h"

#include <vector>

namespace trevix {

// Writes that the backend applies all together or not at all. A plain value; commit it through
// DocumentStore::commit.
class WriteBatch {
 public:
  WriteBatch& set(const DocumentReference& document, DocumentData data,
                  SetMode mode = SetMode::Overwrite);
  WriteBatch& update(const DocumentReference& document, FieldUpdates updates);
  WriteBatch& remove(const DocumentReference& document);

  const std::vector<DocumentWrite>& writes() const { return m_writes; }
  bool empty() const { return m_writes.empty(); }

 private:
  std::vector<DocumentWrite> m_writes;
};

}  // namespace trevix
