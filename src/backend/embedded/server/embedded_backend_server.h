#pragma once

// The server side of the embedded backend: the document store, the realtime tree, sign-in,
// object storage and the callables of one backend, all kept in one data folder (or in memory).
// Clients of any number of engines connect to one server. Lives on the event loop; owned through
// std::shared_ptr by its clients' transports.
//
// Lifetime: the server lives while any client's transport or the application holds it; its parts go
// in the reverse order of their making.

#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/function_module.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QTemporaryDir;

namespace trevix {

class Clock;
class EmbeddedAuthServer;
class EmbeddedDocumentServer;
class EmbeddedFunctionsServer;
class EmbeddedRealtimeServer;
class EmbeddedStorageServer;
class FileLock;
class HostSessionProofs;
class SignInCodeDelivery;

struct EmbeddedBackendConfiguration {
  // Where the backend keeps its data; none keeps it in memory (object bytes then go to a private
  // temporary folder that is removed with the server).
  std::optional<std::filesystem::path> dataFolder;
  // The secret that signs sign-in tokens (at least 32 bytes). Without it, the key is kept in an
  // owner-only file of the data folder (created on first start), or drawn at random for a
  // backend in memory.
  std::optional<std::string> authSigningKey;
  // Opened explicitly for development (tests): the sign-in code request also answers with the
  // code. Never on for a user's backend.
  bool developmentMode = false;
  // Where sign-in codes go; none leaves them in the owner-only mailbox folder of the data
  // folder (or of the private temporary folder) and names each on standard error.
  std::shared_ptr<SignInCodeDelivery> signInCodeDelivery = nullptr;
  // The code host to merge pull requests and mint repository tokens through; none leaves both
  // refused "failed-precondition".
  std::optional<CodeHostSettings> codeHost = std::nullopt;
  // The callable families to install.
  std::vector<FunctionModule> functionModules = defaultFunctionModules();
};

class EmbeddedBackendServer {
 public:
  static constexpr const char* kKeyFileName = "auth-signing.key";
  // Held while a server has the folder open.
  static constexpr const char* kLockFileName = "backend.lock";

  // Throws BackendError when the folder or one of its databases cannot be used, and
  // "failed-precondition" when another server (in this process or another) has the folder open;
  // Error "invalid_configuration" for unusable code host settings.
  static std::shared_ptr<EmbeddedBackendServer> open(const EmbeddedBackendConfiguration& config,
                                                     Clock& clock);
  ~EmbeddedBackendServer();

  const std::optional<std::filesystem::path>& dataFolder() const { return m_dataFolder; }
  // The folder of the default sign-in code delivery.
  const std::filesystem::path& mailboxFolder() const { return m_mailboxFolder; }

  const std::shared_ptr<EmbeddedDocumentServer>& documents() const { return m_documents; }
  const std::shared_ptr<EmbeddedRealtimeServer>& realtime() const { return m_realtime; }
  const std::shared_ptr<EmbeddedAuthServer>& auth() const { return m_auth; }
  const std::shared_ptr<EmbeddedStorageServer>& storage() const { return m_storage; }
  const std::shared_ptr<EmbeddedFunctionsServer>& functions() const { return m_functions; }
  // The host sessions each client connection proved; a transport names its connection with a
  // ClientConnection on it.
  const std::shared_ptr<HostSessionProofs>& hostSessions() const { return m_hostSessions; }

 private:
  EmbeddedBackendServer() = default;

  std::unique_ptr<FileLock> m_lock;
  std::optional<std::filesystem::path> m_dataFolder;
  std::unique_ptr<QTemporaryDir> m_temporaryFolder;
  std::filesystem::path m_mailboxFolder;
  std::shared_ptr<EmbeddedDocumentServer> m_documents;
  std::shared_ptr<EmbeddedRealtimeServer> m_realtime;
  std::shared_ptr<EmbeddedAuthServer> m_auth;
  std::shared_ptr<EmbeddedStorageServer> m_storage;
  std::shared_ptr<EmbeddedFunctionsServer> m_functions;
  std::shared_ptr<HostSessionProofs> m_hostSessions;
};

}  // namespace trevix
