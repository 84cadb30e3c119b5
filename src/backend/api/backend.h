#pragma once

// The client services of the one backend an application talks to, created together from one
// configuration and living as long as the application's engine. Gateways take the services they
// need from here.
//
// Lifetime: the application keeps the Backend as long as the engine runs; gateways may keep single
// services alive through services() beyond it.

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AppCheck;
class Authentication;
class CallableFunctions;
class DocumentStore;
class ObjectStorage;
class RealtimeDatabase;

// Which backend the services belong to: the project, and the app and database names that keep
// streams and caches of different backends apart.
struct BackendIdentity {
  std::string projectId;
  std::string appName = "[DEFAULT]";
  std::string databaseId = "(default)";
};

class Backend {
 public:
  struct Services {
    std::shared_ptr<Authentication> authentication;
    std::shared_ptr<AppCheck> appCheck;
    std::shared_ptr<DocumentStore> documents;
    std::shared_ptr<ObjectStorage> storage;
    std::shared_ptr<CallableFunctions> functions;
    std::shared_ptr<RealtimeDatabase> realtime;
    // Whatever the implementation must keep alive with the services (subscriptions, its server).
    std::shared_ptr<void> internals;
    BackendIdentity identity;
    // The origins the storage's download addresses point to ("http://127.0.0.1:8900"); empty
    // when they are not known here.
    std::vector<std::string> downloadOrigins{};
  };

  explicit Backend(Services services);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Authentication& authentication() const { return *m_services.authentication; }
  AppCheck& appCheck() const { return *m_services.appCheck; }
  DocumentStore& documents() const { return *m_services.documents; }
  ObjectStorage& storage() const { return *m_services.storage; }
  CallableFunctions& functions() const { return *m_services.functions; }
  RealtimeDatabase& realtime() const { return *m_services.realtime; }

  const BackendIdentity& identity() const { return m_services.identity; }

  // Shared handles, for owners that must outlive a call (gateways holding a service).
  const Services& services() const { return m_services; }

 private:
  Services m_services;
};

}  // namespace trevix
