/*
 * Gives a handler its view of one backend by forwarding to the servers in m_parts. Document reads
 * leave a precondition in m_reads and document writes queue in m_writes; commit() hands both to
 * the document server and starts the context over empty. Realtime, storage and account calls
 * bypass those two members and reach their servers immediately, so commit() neither carries them
 * nor takes them back.
 */
#include "backend/embedded/server/server_context.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/server/host_session_proofs.h"

#include <utility>

namespace trevix {

ServerContext::ServerContext(ServerParts parts, ServerCaller caller)
    : m_parts(std::move(parts)), m_caller(std::move(caller)) {}

ServerContext::~ServerContext() = default;

// The reference points into m_caller, so it must not outlive this context.
const std::string& ServerContext::requireAccount() const {
  if (!m_caller.uid) {
    throw CallableError(std::string(backend_code::kUnauthenticated),
                        "Sign in to call this function.");
  }
  return *m_caller.uid;
}

void ServerContext::noteProvenHostSession(const std::string& accountId, const std::string& hostId,
                                          const std::string& sessionId) {
  // Does nothing on a server without proofs or for the backend's own work. The proof is filed
  // under the connection in m_caller, not one the handler passes in.
  if (m_parts.hostSessions && !m_caller.backend) {
    m_parts.hostSessions->prove(m_caller.connection, accountId, hostId, sessionId);
  }
}

std::optional<DocumentData> ServerContext::get(const std::string& path) {
  StoredDocument document = m_parts.documents->readTrusted(path);
  // try_emplace keeps the first read of a path. If it was read at version 5 and again at 7, the
  // precondition stays at 5, so a change between the two reads still fails the commit. A missing
  // document is recorded too, with exists false.
  m_reads.try_emplace(path, ReadPrecondition{path, document.data.has_value(), document.version});
  return std::move(document.data);
}

std::vector<StoredDocument> ServerContext::query(const Query& query) {
  std::vector<StoredDocument> documents = m_parts.documents->queryTrusted(query);
  for (const auto& document : documents) {
    // Shares m_reads with get(), so a path read earlier keeps its earlier version.
    m_reads.try_emplace(document.path, ReadPrecondition{document.path, true, document.version});
  }
  return documents;
}

void ServerContext::set(const std::string& path, DocumentData data, SetMode mode) {
  m_writes.push_back(
      DocumentWrite{DocumentWrite::Kind::Set, DocumentReference(path), mode, std::move(data), {}});
}

void ServerContext::update(const std::string& path, FieldUpdates updates) {
  m_writes.push_back(DocumentWrite{DocumentWrite::Kind::Update,
                                   DocumentReference(path),
                                   SetMode::Overwrite,
                                   {},
                                   std::move(updates)});
}

void ServerContext::remove(const std::string& path) {
  m_writes.push_back(DocumentWrite{
      DocumentWrite::Kind::Delete, DocumentReference(path), SetMode::Overwrite, {}, {}});
}

void ServerContext::write(DocumentWrite write) {
  m_writes.push_back(std::move(write));
}

std::vector<StoredDocument> ServerContext::commit(const std::function<void()>& inTransaction) {
  std::vector<ReadPrecondition> reads;
  for (const auto& [path, read] : m_reads) reads.push_back(read);
  // Both members are emptied before the commit runs, so a commit that throws leaves nothing
  // queued: trying again means repeating the reads and the writes.
  std::vector<DocumentWrite> writes = std::move(m_writes);
  m_writes.clear();
  m_reads.clear();
  // With neither writes nor a callback, nothing is sent and the reads go unchecked. A callback
  // alone still goes through, together with the reads.
  if (writes.empty() && !inTransaction) return {};
  return m_parts.documents->commitTrusted(writes, reads, inTransaction);
}

BackendValue ServerContext::realtimeGet(const std::string& path) {
  return m_parts.realtime->get(RealtimeReference(path), RealtimeCaller::backend()).stored;
}

void ServerContext::realtimeSet(const std::string& path, const BackendValue& value) {
  m_parts.realtime->set(RealtimeReference(path), value, RealtimeCaller::backend());
}

void ServerContext::realtimeUpdate(const std::string& path, const RealtimeUpdates& updates) {
  m_parts.realtime->update(RealtimeReference(path), updates, RealtimeCaller::backend());
}

StorageMetadata ServerContext::putObject(const std::string& path, std::string_view bytes,
                                         const UploadMetadata& metadata) {
  return m_parts.storage->putTrusted(path, bytes, metadata);
}

std::optional<StorageMetadata> ServerContext::objectMetadata(const std::string& path) {
  return m_parts.storage->metadataTrusted(path);
}

std::string ServerContext::createCustomToken(const std::string& uid) {
  return m_parts.auth->createCustomToken(uid);
}

void ServerContext::setUserProfile(const AuthUser& user) {
  m_parts.auth->setUserProfile(user);
}

std::optional<AuthUser> ServerContext::user(const std::string& uid) {
  return m_parts.auth->user(uid);
}

}  // namespace trevix
