#include "gateway/core/gateway.h"

#include "backend/api/app_check.h"
#include "backend/api/backend.h"
#include "gateway/core/gateway_backend_app.h"
#include "gateway/core/gateway_firebase_environment.h"

#include <string>
#include <utility>

namespace trevix {

QCoro::Task<std::shared_ptr<Backend>> Gateway::initialize(GatewayBackendApp& app,
                                                          PreferencesStore& preferences,
                                                          GatewayStartupOptions options) {
  const TrevixRivuFirebaseOptions firebaseOptions = TrevixRivuFirebaseOptions::currentPlatform();
  QCoro::Task<std::shared_ptr<Backend>> opening = app.initializeApp(firebaseOptions);
  std::shared_ptr<Backend> backend = co_await std::move(opening);
  co_await backend->appCheck().activate();
  // Off leaves the realtime tree's persistence as it is; the document store's switch is always
  // set explicitly.
  if (options.realtimeDatabasePersistenceEnabled) app.enableRealtimePersistence();
  // The backend in use names its project (a team's server differs from the embedded one); the
  // fixed options only stand in for a backend that names none.
  std::string project = backend->identity().projectId;
  if (project.empty()) project = firebaseOptions.projectId;
  QCoro::Task<void> reconciling = GatewayFirebaseEnvironment::reconcileFirebaseAuthBackend(
      preferences, backend->authentication(), std::move(project));
  co_await std::move(reconciling);
  app.setDocumentPersistenceEnabled(options.firestorePersistenceEnabled);
  co_return backend;
}

}  // namespace trevix
