#pragma once

// The JSON forms in which a socket client and `trevix-backend` exchange what the transports carry.
// Values keep every kind exact: integers and reals stay apart (reals that JSON cannot hold are
// tagged), and maps, bytes, timestamps, geo points, references and the write sentinels are
// objects with one "$" key. Decoding checks the form and throws BackendError
// "invalid-argument" for anything malformed or nested deeper than kMaximumDepth.

#include "backend/api/backend_value.h"
#include "backend/api/document_write.h"
#include "backend/api/query.h"
#include "backend/api/realtime_database.h"
#include "backend/api/storage_metadata.h"
#include "backend/embedded/shared/auth_session.h"
#include "backend/embedded/shared/document_exchange.h"
#include "backend/embedded/shared/realtime_view.h"
#include "base/value.h"

#include <exception>
#include <vector>

namespace trevix::wire {

inline constexpr std::size_t kMaximumDepth = 64;

Value encode(const BackendValue& value);
BackendValue decodeValue(const Value& json);
Value encode(const DocumentData& data);
DocumentData decodeData(const Value& json);

Value encode(const Query& query);
Query decodeQuery(const Value& json);
Value encode(const std::vector<DocumentWrite>& writes);
std::vector<DocumentWrite> decodeWrites(const Value& json);
Value encode(const std::vector<ReadPrecondition>& reads);
std::vector<ReadPrecondition> decodeReads(const Value& json);
Value encode(const StoredDocument& document);
StoredDocument decodeStored(const Value& json);
Value encode(const std::vector<StoredDocument>& documents);
std::vector<StoredDocument> decodeStoredList(const Value& json);
Value encode(const WatchTarget& target);
WatchTarget decodeWatchTarget(const Value& json);
Value encode(const WatchUpdate& update);
WatchUpdate decodeWatchUpdate(const Value& json);

Value encode(const RealtimeQuery& query);
RealtimeQuery decodeRealtimeQuery(const Value& json);
Value encode(const RealtimeUpdates& updates);
RealtimeUpdates decodeRealtimeUpdates(const Value& json);
Value encode(const RealtimeView& view);
RealtimeView decodeRealtimeView(const Value& json);

Value encode(const UploadMetadata& metadata);
UploadMetadata decodeUploadMetadata(const Value& json);
Value encode(const StorageMetadata& metadata);
StorageMetadata decodeStorageMetadata(const Value& json);
Value encode(const AuthSession& session);
AuthSession decodeAuthSession(const Value& json);

// {"code", "message"} and, for a CallableError, "details"; any other failure reads "internal"
// without its text, which may name server internals.
Value encodeError(const std::exception_ptr& error);
// The error to throw on the client: a CallableError when `callable` (the failure of a callable
// keeps its details), a BackendError otherwise.
std::exception_ptr decodeError(const Value& json, bool callable);

}  // namespace trevix::wire
