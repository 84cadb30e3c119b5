/*
 * Collects document writes in call order without sending or merging them, so two writes to one
 * document stay two entries; each call returns the batch for chaining.
 */
#include "backend/api/write_batch.h"

#include <utility>

namespace trevix {

WriteBatch& WriteBatch::set(const DocumentReference& document, DocumentData data, SetMode mode) {
  m_writes.push_back(DocumentWrite{DocumentWrite::Kind::Set, document, mode, std::move(data), {}});
  return *this;
}

WriteBatch& WriteBatch::update(const DocumentReference& document, FieldUpdates updates) {
  // The entry is filled by position: no data, and the updates last; the mode does not come from
  // the caller.
  m_writes.push_back(DocumentWrite{
      DocumentWrite::Kind::Update, document, SetMode::Overwrite, {}, std::move(updates)});
  return *this;
}

WriteBatch& WriteBatch::remove(const DocumentReference& document) {
  m_writes.push_back(
      DocumentWrite{DocumentWrite::Kind::Delete, document, SetMode::Overwrite, {}, {}});
  return *this;
}

}  // namespace trevix
