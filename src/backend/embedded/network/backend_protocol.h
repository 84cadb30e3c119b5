#pragma once

// The messages between a socket client and `trevix-backend`, one JSON object per WebSocket text
// message.
//
// Requests: {"id": n, "op": "<operation>", "session": "<token>" (when signed in), ...arguments}.
// Answers:  {"id": n, "result": ...} or {"id": n, "error": {"code", "message", "details"?}}.
// Watches:  the client names each watch ("watch": w) in "watchDocuments" / "watchRealtime" and
//           ends it with "unwatch"; the server sends {"watch": w, "update": ...} from the first
//           state on, and at most one {"watch": w, "error": {...}} after which nothing follows.
// The server sends a commit's watch updates before the commit's answer.
//
// Downloads: GET <public url>/o/<token> on the same port, the token from "downloadUrl".

namespace trevix::backend_protocol {

// Documents.
inline constexpr const char* kGetDocument = "getDocument";            // path -> stored document
inline constexpr const char* kRunQuery = "runQuery";                  // query -> documents
// writes, reads, commitId (optional: a batch applied once) -> documents
inline constexpr const char* kCommit = "commit";
inline constexpr const char* kWatchDocuments = "watchDocuments";      // watch, target
inline constexpr const char* kUnwatchDocuments = "unwatchDocuments";  // watch
// Realtime.
inline constexpr const char* kRealtimeConnect = "realtimeConnect";        // -> connection
inline constexpr const char* kRealtimeDisconnect = "realtimeDisconnect";  // connection
inline constexpr const char* kRealtimeGet = "realtimeGet";                // query -> view
inline constexpr const char* kRealtimeSet = "realtimeSet";                // path, value
inline constexpr const char* kRealtimeUpdate = "realtimeUpdate";          // path, updates
inline constexpr const char* kRealtimeCompareAndSet =
    "realtimeCompareAndSet";  // path, expected, value -> written
inline constexpr const char* kOnDisconnectSet = "onDisconnectSet";        // connection, path, value
inline constexpr const char* kOnDisconnectCancel = "onDisconnectCancel";  // connection, path
inline constexpr const char* kWatchRealtime = "watchRealtime";            // watch, query
inline constexpr const char* kUnwatchRealtime = "unwatchRealtime";        // watch
// Services.
inline constexpr const char* kSignIn = "signInWithCustomToken";  // token -> session
inline constexpr const char* kResumeSession = "resumeSession";   // token -> session
inline constexpr const char* kSignOut = "signOut";               // token
inline constexpr const char* kBeginUpload = "beginUpload";       // path, metadata -> upload
inline constexpr const char* kAppendUpload = "appendUpload";     // upload, bytes (base64)
inline constexpr const char* kFinishUpload = "finishUpload";     // upload -> metadata
inline constexpr const char* kCancelUpload = "cancelUpload";     // upload
inline constexpr const char* kDownloadUrl = "downloadUrl";       // path -> url
inline constexpr const char* kDeleteObject = "deleteObject";     // path
inline constexpr const char* kCall = "call";                     // name, payload -> answer

inline constexpr const char* kDownloadPrefix = "/o/";

}  // namespace trevix::backend_protocol
