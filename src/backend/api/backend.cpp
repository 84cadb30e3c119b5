/*
 * Holds one set of shared services and releases them in a fixed order; a service that another
 * owner shares lives on.
 */
#include "backend/api/backend.h"

#include "backend/api/app_check.h"
#include "backend/api/authentication.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/object_storage.h"
#include "backend/api/realtime_database.h"

#include <utility>

namespace trevix {

Backend::Backend(Services services) : m_services(std::move(services)) {}

// Services go before the internals that serve them.
Backend::~Backend() {
  // Members are destroyed in reverse order of declaration, so without these resets `internals`
  // would be released before the services.
  m_services.realtime.reset();
  m_services.functions.reset();
  m_services.storage.reset();
  m_services.documents.reset();
  m_services.appCheck.reset();
  m_services.authentication.reset();
}

}  // namespace trevix
