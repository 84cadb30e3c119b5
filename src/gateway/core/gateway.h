#pragma once

// The application's backend start-up, run once per engine before any gateway exists: the
// default backend app from the fixed options, App Check, the realtime tree's persistence, the
// auth-backend check, then the document store's persistence. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class Backend;
class GatewayBackendApp;
class PreferencesStore;

struct GatewayStartupOptions {
  bool firestorePersistenceEnabled = true;
  bool realtimeDatabasePersistenceEnabled = false;
};

class Gateway {
 public:
  // Each step is awaited before the next; the first failure ends start-up with its error and
  // the later steps do not run. The result is the backend every gateway of the engine uses.
  static QCoro::Task<std::shared_ptr<Backend>> initialize(GatewayBackendApp& app,
                                                          PreferencesStore& preferences,
                                                          GatewayStartupOptions options = {});
};

}  // namespace trevix
