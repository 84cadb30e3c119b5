/*
 * Answers one path with one awaited store lookup and converts the snapshot to a Value, so a
 * missing document is a result and not a failure.
 */
#include "gateway/host/backend_cache_retention_document_reader.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"

#include <utility>

namespace trevix {

BackendCacheRetentionDocumentReader::BackendCacheRetentionDocumentReader(
    std::shared_ptr<DocumentStore> documents)
    : m_documents(std::move(documents)) {}

QCoro::Task<std::optional<Value>> BackendCacheRetentionDocumentReader::readDocument(
    std::string documentPath) {
  // Past the co_await below, no line may touch a member.
  std::shared_ptr<DocumentStore> documents = m_documents;
  DocumentReference document(documentPath);
  const DocumentSnapshot snapshot = co_await documents->get(std::move(document), Source::Default);
  if (!snapshot.exists()) co_return std::nullopt;
  co_return toValue(snapshot.data());
}

}  // namespace trevix
