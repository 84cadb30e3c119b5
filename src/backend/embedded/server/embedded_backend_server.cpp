#include "backend/embedded/server/embedded_backend_server.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/shared/owner_only_file.h"

#include <QtCore/QTemporaryDir>

namespace trevix {

std::shared_ptr<EmbeddedBackendServer> EmbeddedBackendServer::open(
    const EmbeddedBackendConfiguration& config, Clock& clock) {
  std::shared_ptr<EmbeddedBackendServer> server(new EmbeddedBackendServer());
  server->m_dataFolder = config.dataFolder;
  const auto database = [&config](const char* name) {
    return config.dataFolder ? (*config.dataFolder / name).string() : std::string(":memory:");
  };

  std::filesystem::path objects;
  if (config.dataFolder) {
    ensurePrivateFolder(*config.dataFolder);
    objects = *config.dataFolder / "storage";
  } else {
    server->m_temporaryFolder = std::make_unique<QTemporaryDir>();
    if (!server->m_temporaryFolder->isValid()) {
      throw backendError(backend_code::kUnavailable,
                         "Could not create a temporary folder for the backend's objects.");
    }
    objects = server->m_temporaryFolder->path().toStdString();
  }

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
  server->m_functions = std::make_shared<EmbeddedFunctionsServer>(database("functions.sqlite"));
  return server;
}

EmbeddedBackendServer::~EmbeddedBackendServer() {
  // The object folder goes last, after the storage server that writes into it.
  m_functions.reset();
  m_storage.reset();
  m_auth.reset();
  m_realtime.reset();
  m_documents.reset();
}

}  // namespace trevix
