/*
 * Assembles one backend from its parts and takes it apart again. Opening claims the data folder,
 * decides where each database and the stored objects live, builds the four stores, and then joins
 * them: rules that look up documents, and observers that hand finished writes to the functions
 * server. These links hold weak pointers, so a callback kept by one part does not keep another
 * alive. The function modules are installed after the links are made, and the leftover realtime
 * writes run last of all. The destructor lets the functions server go before the stores it was
 * built on.
 */
#include "backend/embedded/server/embedded_backend_server.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/backend_access_rules.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/server/functions/sign_in_mailbox.h"
#include "backend/embedded/server/host_session_proofs.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/files.h"

#include <QtCore/QTemporaryDir>

#include <iostream>

namespace trevix {

std::shared_ptr<EmbeddedBackendServer> EmbeddedBackendServer::open(
    const EmbeddedBackendConfiguration& config, Clock& clock) {
  // A plain new, since the constructor is private and make_shared could not reach it. If a later
  // step throws, the half-built server is destroyed here and gives up the folder lock with it.
  std::shared_ptr<EmbeddedBackendServer> server(new EmbeddedBackendServer());
  server->m_dataFolder = config.dataFolder;
  // Each store gets a database of its own. In SQLite every connection to ":memory:" is a separate
  // database, so the stores stay apart there too.
  const auto database = [&config](const char* name) {
    return config.dataFolder ? (*config.dataFolder / name).string() : std::string(":memory:");
  };

  std::filesystem::path objects;
  if (config.dataFolder) {
    // The lock file lies inside the folder, so the folder comes first; the lock is then taken
    // before any database in it is opened.
    ensurePrivateFolder(*config.dataFolder);
    // One server per folder: two would each hold watches and uploads the other never sees.
    std::optional<FileLock> lock = FileLock::tryLock(*config.dataFolder / kLockFileName);
    if (!lock) {
      throw backendError(backend_code::kFailedPrecondition,
                         "The backend data folder " + config.dataFolder->string() +
                             " is already open in another backend server. Stop that server, or "
                             "connect to it instead of opening the folder a second time.");
    }
    server->m_lock = std::make_unique<FileLock>(std::move(*lock));
    objects = *config.dataFolder / "storage";
  } else {
    // Object bytes are files even when the databases are in memory. The constructor of
    // QTemporaryDir does not throw on failure, which is why isValid is asked.
    server->m_temporaryFolder = std::make_unique<QTemporaryDir>();
    if (!server->m_temporaryFolder->isValid()) {
      throw backendError(backend_code::kUnavailable,
                         "Could not create a temporary folder for the backend's objects.");
    }
    objects = server->m_temporaryFolder->path().toStdString();
  }

  // A configured key wins even when there is a data folder. With the key file, tokens signed
  // before a restart still verify after it; with a random key they end with this server.
  AuthTokenSigner signer = config.authSigningKey ? AuthTokenSigner(*config.authSigningKey)
                           : config.dataFolder
                               ? AuthTokenSigner::fromKeyFile(*config.dataFolder / kKeyFileName)
                               : AuthTokenSigner::withRandomKey();

  server->m_documents =
      std::make_shared<EmbeddedDocumentServer>(database("documents.sqlite"), clock);
  server->m_realtime = std::make_shared<EmbeddedRealtimeServer>(database("realtime.sqlite"), clock);
  server->m_auth =
      std::make_shared<EmbeddedAuthServer>(database("auth.sqlite"), std::move(signer), clock);
  server->m_storage =
      std::make_shared<EmbeddedStorageServer>(database("storage.sqlite"), objects, clock);

  // The storage and realtime rules keep this lookup. A strong pointer in it would hold the
  // documents' database open after the destructor has let it go.
  std::weak_ptr<EmbeddedDocumentServer> documents = server->m_documents;
  const DocumentLookup lookup =
      [documents](const std::string& path) -> std::optional<DocumentData> {
    // Reads without a rule check, as it is the rules that ask. Once the document server is gone, a
    // document reads as missing.
    auto held = documents.lock();
    return held ? held->readTrusted(path).data : std::nullopt;
  };
  addBackendDocumentRules(server->m_documents->rules(), clock);
  addBackendStorageRules(server->m_storage->rules());
  server->m_storage->setDocumentLookup(lookup);
  server->m_realtime->rules().setDocumentLookup(lookup);

  // The idempotency ledger lives in the documents' database: a handler's writes and its record
  // commit together.
  server->m_hostSessions = std::make_shared<HostSessionProofs>();
  server->m_functions = std::make_shared<EmbeddedFunctionsServer>(
      server->m_documents->database(),
      ServerParts{server->m_documents, server->m_realtime, server->m_auth, server->m_storage,
                  nullptr, &clock, server->m_hostSessions});
  // The functions server is given the document and realtime servers, and these keep the callbacks
  // below; a strong pointer here could close a circle that is never freed.
  std::weak_ptr<EmbeddedFunctionsServer> functions = server->m_functions;
  addBackendRealtimeRules(
      server->m_realtime->rules(),
      [functions]() -> const TurnLeaseHolder* {
        // The returned pointer outlives held, so it is good only while the server keeps its
        // functions server: use it at once and do not store it.
        auto held = functions.lock();
        return held ? held->turnLeaseHolder() : nullptr;
      },
      server->m_hostSessions);
  // Called once a commit is through and its watches have been told, so a function started here
  // reads the committed state.
  server->m_documents->setCommitObserver([functions](const std::vector<CommittedChange>& changes) {
    if (auto held = functions.lock()) held->documentsChanged(changes);
  });
  server->m_realtime->setWriteObserver(
      [functions](const std::vector<std::vector<std::string>>& paths) {
        if (auto held = functions.lock()) held->realtimeWritten(paths);
      });

  const std::filesystem::path privateFolder =
      config.dataFolder ? *config.dataFolder
                        : std::filesystem::path(server->m_temporaryFolder->path().toStdString());
  server->m_mailboxFolder = privateFolder / MailboxSignInCodeDelivery::kFolderName;
  FunctionEnvironment environment{config.developmentMode, config.signInCodeDelivery};
  if (config.codeHost) {
    environment.codeHost = std::make_shared<CodeHostClient>(clock, *config.codeHost);
  }
  // The default must be in place before the modules are installed below, as each is handed this
  // environment.
  if (!environment.signInCodeDelivery) {
    environment.signInCodeDelivery =
        std::make_shared<MailboxSignInCodeDelivery>(server->m_mailboxFolder, std::cerr);
  }
  for (const auto& module : config.functionModules) {
    server->m_functions->install(module, environment);
  }
  // With the rules and the functions in place: what an earlier server left armed (presence that
  // its holders can no longer retire) is written now.
  server->m_realtime->runLeftoverArmedWrites();
  return server;
}

// Each reset drops only this server's share, so a part held elsewhere lives on. The temporary
// folder is a member and goes after this body.
EmbeddedBackendServer::~EmbeddedBackendServer() {
  // The object folder goes last, after the storage server that writes into it.
  m_functions.reset();
  m_storage.reset();
  m_auth.reset();
  m_realtime.reset();
  m_documents.reset();
  // The lock goes with the last database closed.
  m_lock.reset();
}

}  // namespace trevix
