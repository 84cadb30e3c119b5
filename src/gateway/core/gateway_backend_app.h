#pragma once

// The engine's default backend app as start-up sees it: created once from the fixed options,
// with the persistence switches that apply before its services are first used. The program
// provides it over the backend implementation it runs on; the gateways see only the Backend it
// returns. Runs on the engine's event loop.

#include "gateway/core/trevix_rivu_firebase_options.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class Backend;

class GatewayBackendApp {
 public:
  virtual ~GatewayBackendApp() = default;

  // The client services of the backend the options name; their identity carries its project.
  virtual QCoro::Task<std::shared_ptr<Backend>> initializeApp(
      TrevixRivuFirebaseOptions options) = 0;

  // Turns the realtime tree's on-disk persistence on.
  virtual void enableRealtimePersistence() = 0;
  // Sets the document store's persistence switch; every other setting stays at its default.
  virtual void setDocumentPersistenceEnabled(bool enabled) = 0;
};

}  // namespace trevix
