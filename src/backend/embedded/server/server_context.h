#pragma once

// What the backend's own code works with: every callable handler and every trigger gets one
// ServerContext. Its document, realtime and storage access is trusted (past the client rules);
// handlers reach storage only through it, never through SQL, so the engine under it can change.
// Document reads are remembered, and the document writes wait in the context until the handler
// is done: then they commit in one transaction, together with the handler's idempotency record,
// and fail "aborted" when a document read since has changed.

#include "backend/api/authentication.h"
#include "backend/api/backend_value.h"
#include "backend/api/document_write.h"
#include "backend/api/realtime_database.h"
#include "backend/api/storage_metadata.h"
#include "backend/embedded/shared/document_exchange.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class EmbeddedAuthServer;
class EmbeddedDocumentServer;
class EmbeddedRealtimeServer;
class EmbeddedStorageServer;
class HostSessionProofs;
class IdempotencyLedger;
class Query;

// Who calls, as the server established it (never as the client claims it).
struct ServerCaller {
  std::optional<std::string> uid;            // the signed-in account
  std::optional<std::string> sessionId;      // its session
  std::optional<std::string> hostSessionId;  // where a host calls
  // The connection the call came over, named by the server: it keys what a caller who did not
  // sign in does (its idempotency records), so no caller can reach another's.
  std::string connection;
  bool backend = false;  // the backend's own work (a trigger)
};

// The parts of one backend that its code reaches through contexts.
struct ServerParts {
  std::shared_ptr<EmbeddedDocumentServer> documents;
  std::shared_ptr<EmbeddedRealtimeServer> realtime;
  std::shared_ptr<EmbeddedAuthServer> auth;
  std::shared_ptr<EmbeddedStorageServer> storage;
  std::shared_ptr<IdempotencyLedger> ledger;
  Clock* clock = nullptr;
  // The host sessions each connection proved; none for a server opened without them.
  std::shared_ptr<HostSessionProofs> hostSessions;
};

class ServerContext {
 public:
  ServerContext(ServerParts parts, ServerCaller caller);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  const ServerCaller& caller() const { return m_caller; }
  // The caller's account; throws CallableError "unauthenticated" when nobody signed in.
  const std::string& requireAccount() const;
  Clock& clock() const { return *m_parts.clock; }
  IdempotencyLedger& ledger() const { return *m_parts.ledger; }
  // The caller's connection proved `sessionId` of the account's host `hostId` (its proof and
  // registered session were checked): realtime writes for that session may come over it.
  void noteProvenHostSession(const std::string& accountId, const std::string& hostId,
                             const std::string& sessionId);

  // Documents. Reads see the stored state (not the writes waiting in this context).
  std::optional<DocumentData> get(const std::string& path);
  std::vector<StoredDocument> query(const Query& query);
  void set(const std::string& path, DocumentData data, SetMode mode = SetMode::Overwrite);
  void update(const std::string& path, FieldUpdates updates);
  void remove(const std::string& path);
  void write(DocumentWrite write);
  std::size_t pendingWriteCount() const { return m_writes.size(); }
  // Commits the waiting writes (with `inTransaction` in the same transaction) and forgets the
  // reads made so far. Throws BackendError "aborted" when a document read since changed.
  std::vector<StoredDocument> commit(const std::function<void()>& inTransaction = {});

  // The realtime tree, at once.
  BackendValue realtimeGet(const std::string& path);
  void realtimeSet(const std::string& path, const BackendValue& value);
  void realtimeUpdate(const std::string& path, const RealtimeUpdates& updates);

  // Object storage, at once.
  StorageMetadata putObject(const std::string& path, std::string_view bytes,
                            const UploadMetadata& metadata);
  std::optional<StorageMetadata> objectMetadata(const std::string& path);

  // Accounts and tokens.
  std::string createCustomToken(const std::string& uid);
  void setUserProfile(const AuthUser& user);
  std::optional<AuthUser> user(const std::string& uid);

 private:
  ServerParts m_parts;
  ServerCaller m_caller;
  std::map<std::string, ReadPrecondition> m_reads;
  std::vector<DocumentWrite> m_writes;
};

}  // namespace trevix
