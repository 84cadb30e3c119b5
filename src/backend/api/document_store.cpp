#include "backend/api/document_store.h"

#include <utility>

namespace trevix {

DocumentReference DocumentStore::newDocument(const CollectionReference& collection) {
  return collection.document(backend_path::generateDocumentId());
}

QCoro::Task<void> DocumentStore::set(DocumentReference document, DocumentData data, SetMode mode) {
  WriteBatch batch;
  batch.set(document, std::move(data), mode);
  co_await commit(std::move(batch));
}

QCoro::Task<void> DocumentStore::update(DocumentReference document, FieldUpdates updates) {
  WriteBatch batch;
  batch.update(document, std::move(updates));
  co_await commit(std::move(batch));
}

QCoro::Task<void> DocumentStore::remove(DocumentReference document) {
  WriteBatch batch;
  batch.remove(document);
  co_await commit(std::move(batch));
}

}  // namespace trevix
