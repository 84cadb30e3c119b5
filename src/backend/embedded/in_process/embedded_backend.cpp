/*
 * Builds one client out of a set of transports and ties its parts to the sign-in. Authentication
 * pushes session and user changes into the document store and the realtime tree, whereas storage
 * and callables pull the current token through a provider. Those callbacks hold weak references,
 * so they never extend the life of the services; ownership lies with the bundle handed to the
 * Backend, which also carries the subscription and whatever keeps the server alive.
 */
#include "backend/embedded/in_process/embedded_backend.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/embedded/client/embedded_authentication.h"
#include "backend/embedded/client/embedded_callable_functions.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "backend/embedded/client/inactive_app_check.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/in_process/in_process_realtime_transport.h"
#include "backend/embedded/in_process/in_process_service_transport.h"
#include "backend/embedded/server/host_session_proofs.h"

#include <utility>

namespace trevix {

namespace {

// What the Backend keeps alive besides its services.
struct Internals {
  // The erased type lets this hold a server of whatever kind, still deleted correctly, or null
  // when the transports need nothing kept alive. Declared first, it is released after the
  // subscription below.
  std::shared_ptr<void> server;
  StreamSubscription signedInUser;
};

}  // namespace

EmbeddedTransports inProcessTransports(const std::shared_ptr<EmbeddedBackendServer>& server) {
  // One connection for the client, as over a socket: what its host proves through callables
  // holds for its realtime writes, and for no other client's.
  const auto connection = std::make_shared<const ClientConnection>(server->hostSessions());
  EmbeddedTransports transports;
  // The service and realtime transports must get the same `connection` object; one made for each
  // would separate what callables prove from the realtime writes that rely on it. The document
  // transport takes none.
  transports.services = std::make_shared<InProcessServiceTransport>(
      server->auth(), server->storage(), server->functions(), connection);
  transports.documents =
      std::make_shared<InProcessDocumentTransport>(server->documents(), server->auth());
  transports.realtime =
      std::make_shared<InProcessRealtimeTransport>(server->realtime(), server->auth(), connection);
  transports.keepAlive = server;
  return transports;
}

std::shared_ptr<Backend> connectEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                                Clock& clock, EmbeddedClientOptions options) {
  return connectEmbeddedBackend(inProcessTransports(server), clock, std::move(options));
}

std::shared_ptr<Backend> connectEmbeddedBackend(EmbeddedTransports transports, Clock& clock,
                                                EmbeddedClientOptions options) {
  // Kept in a local because authentication, storage and callables share it; the document and
  // realtime transports have one user each and are moved straight on.
  auto services = std::move(transports.services);
  auto authentication = EmbeddedAuthentication::create(services, std::move(options.sessionFile),
                                                       clock, std::move(options.continuedSession));
  auto documents = EmbeddedDocumentStore::create(std::move(transports.documents),
                                                 std::move(options.documentCache));
  auto realtime = EmbeddedRealtimeDatabase::create(std::move(transports.realtime));

  std::weak_ptr<EmbeddedAuthentication> weakAuth = authentication;
  // The token is read at the time of the call, so a renewed one is picked up without telling
  // storage or callables. Once authentication is gone the provider yields no token.
  SessionTokenProvider session = [weakAuth]() -> std::optional<std::string> {
    const auto auth = weakAuth.lock();
    return auth ? auth->sessionToken() : std::nullopt;
  };

  auto internals = std::make_shared<Internals>();
  internals->server = std::move(transports.keepAlive);
  // The document store and the realtime tree send the sign-in's session, and bind what they
  // hold to the user it names, from the first state on.
  std::weak_ptr<EmbeddedDocumentStore> weakDocuments = documents;
  std::weak_ptr<EmbeddedRealtimeDatabase> weakRealtime = realtime;
  // A renewed token replaces the old one at once; the user it names stays.
  authentication->onSessionChanged(
      [weakDocuments, weakRealtime](const std::optional<std::string>& token) {
        if (const auto store = weakDocuments.lock()) store->setSessionToken(token);
        if (const auto tree = weakRealtime.lock()) tree->setSessionToken(token);
      });
  internals->signedInUser = authentication->authStateChanges().listen(
      [weakAuth, weakDocuments, weakRealtime](const std::optional<AuthUser>& user) {
        const std::optional<std::string> uid =
            user ? std::optional<std::string>(user->uid) : std::nullopt;
        const auto auth = weakAuth.lock();
        // A null user always gives an empty token, whatever authentication still holds, so signing
        // out clears both the token and the uid below.
        const std::optional<std::string> token = user && auth ? auth->sessionToken() : std::nullopt;
        if (const auto store = weakDocuments.lock()) {
          // Token first, then user. Setting the user restarts the realtime listeners, and their
          // calls carry the stored token: going from user A to user B in the other order would
          // leave A's token in place while B's listeners start. The document store is given the
          // same order.
          store->setSessionToken(token);
          store->setSignedInUser(uid);
        }
        if (const auto tree = weakRealtime.lock()) {
          tree->setSessionToken(token);
          tree->setSignedInUser(uid);
        }
      });

  Backend::Services bundle;
  bundle.authentication = authentication;
  bundle.appCheck = std::make_shared<InactiveAppCheck>();
  bundle.documents = documents;
  bundle.realtime = realtime;
  // Each earlier move from `options` took a different member, so the chunk size is still intact
  // here. `session` is copied because the callables need it too.
  bundle.storage =
      std::make_shared<EmbeddedObjectStorage>(services, session, options.uploadChunkSize);
  bundle.functions = std::make_shared<EmbeddedCallableFunctions>(services, session, clock);
  // Without this the subscription and the server reference would end with this function, and later
  // sign-in changes would no longer have an owner for their listener.
  bundle.internals = internals;
  bundle.identity = std::move(options.identity);
  bundle.downloadOrigins = std::move(options.downloadOrigins);
  return std::make_shared<Backend>(std::move(bundle));
}

}  // namespace trevix
