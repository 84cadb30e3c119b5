#pragma once

// A host on the embedded backend: a signed-in account that is an active member of a seeded
// organization, the host gateway over the backend's real callables (each call recorded on its
// way), and an install identity kept in memory. The organization, project, ticket and run
// documents the host works on are seeded directly, as the backend's own writes.

#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "support/embedded_backend_fixture.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

// The first candidates offered are kept for good, as the keyring keeps them.
class MemoryInstallIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  QCoro::Task<std::string> resolve(std::string candidate) override {
    if (!installId) installId = std::move(candidate);
    std::string kept = *installId;  // a copy: the task takes what it returns
    co_return kept;
  }
  QCoro::Task<std::string> resolveProof(std::string candidate) override {
    if (!proof) proof = std::move(candidate);
    std::string kept = *proof;
    co_return kept;
  }

  std::optional<std::string> installId;
  std::optional<std::string> proof;
};

// Records each call and passes it on to the backend's callables.
class RecordingCallables final : public CallableFunctions {
 public:
  explicit RecordingCallables(std::shared_ptr<CallableFunctions> target)
      : m_target(std::move(target)) {}

  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    if (onCall) onCall(name);
    calls.push_back(ScriptedCallables::Call{name, payload, options});
    return m_target->call(std::move(name), std::move(payload), options);
  }

  std::vector<ScriptedCallables::Call> calls;
  // Called with each callable's name before the call is made.
  std::function<void(const std::string&)> onCall;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

// What a test Mac registers with.
inline RivuHostRegistrationDetails hostRegistrationDetails() {
  RivuHostRegistrationDetails details;
  details.displayName = "build-mac";
  details.osVersion = "Linux 6.1";
  details.appVersion = "1.4.0";
  details.appBuildNumber = "140";
  details.capabilities.capabilityKeys = {"git-worktrees-v1"};
  details.capabilities.healthyAgentBackends = {"codex"};
  return details;
}

class HostGatewayTest : public EmbeddedBackendTest {
 protected:
  HostGatewayTest() = default;
  explicit HostGatewayTest(const EmbeddedBackendConfiguration& configuration)
      : EmbeddedBackendTest(configuration) {}

  static constexpr const char* kAccount = "host-owner";
  static constexpr const char* kOrganization = "org-1";
  static constexpr const char* kProject = "project-1";
  static constexpr const char* kTicket = "ticket-1";

  void SetUp() override {
    signIn(kAccount);
    seedMember(kOrganization, kAccount);
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}});
    seedProjectMember(kOrganization, kProject, kAccount);
    seed(ticketPath(), Value{{"title", "A ticket"}, {"state", "queued"}});
  }

  // A document as the backend writes it, past the rules.
  void seed(const std::string& path, const Value& data) {
    server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                      DocumentReference(path),
                                                      SetMode::Overwrite,
                                                      documentDataFromValue(data),
                                                      {}}},
                                       {});
  }
  // The stored document (null when there is none).
  Value stored(const std::string& path) {
    const StoredDocument document = server->documents()->readTrusted(path);
    return document.data ? toValue(*document.data) : Value(nullptr);
  }
  Value storedRealtime(const std::string& path) {
    return toValue(
        server->realtime()->get(RealtimeReference(path), RealtimeCaller::backend()).stored);
  }

  void seedMember(const std::string& organizationId, const std::string& uid) {
    seed("ostrel/v2/organizations/" + organizationId + "/members/" + uid,
         Value{{"accountId", uid}, {"status", "active"}});
  }
  // A host works on the projects its account is a member of.
  void seedProjectMember(const std::string& organizationId, const std::string& projectId,
                         const std::string& uid) {
    seed("ostrel/v2/organizations/" + organizationId + "/projects/" + projectId + "/members/" + uid,
         Value{{"accountId", uid}, {"status", "active"}});
  }
  static std::string ticketPath() {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/tickets/" + kTicket;
  }
  static std::string runPath(const std::string& runId) {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/runs/" + runId;
  }
  // A run waiting for a host, with `extra` fields over it.
  void seedRun(const std::string& runId, const Value& extra = Value::object()) {
    Value run{{"id", runId},
              {"organizationId", kOrganization},
              {"projectId", kProject},
              {"ticketId", kTicket},
              {"phase", "queued"},
              {"requestedByAccountId", kAccount},
              {"createdAtIso8601", clock.now().toIso8601()},
              {"updatedAtIso8601", clock.now().toIso8601()}};
    for (const auto& [key, value] : extra.items()) run[key] = value;
    seed(runPath(runId), run);
  }

  static RivuHostRegistrationDetails details() { return hostRegistrationDetails(); }

  // Enrolls the gateway's installation and registers a new launch of it.
  RivuHostLaunchIdentity registeredLaunch(RivuHostGatewayImpl& hosts,
                                          const MemoryInstallIdentityStore& store) {
    runTask(hosts.enrollCurrentInstallation());
    RivuHostLaunchIdentity identity(*store.installId, RivuIdentifierGenerator::uuidV4(),
                                    *store.proof);
    runTask(hosts.registerHost(identity, details()));
    return identity;
  }
  RivuHostLaunchIdentity registeredLaunch() { return registeredLaunch(*gateway, *installStore); }

  static RivuHostGatewayImpl::EnvironmentReader noEnvironment() {
    return [](const char*) { return std::optional<std::string>(); };
  }

  std::shared_ptr<RecordingCallables> recorded =
      std::make_shared<RecordingCallables>(backend->services().functions);
  std::shared_ptr<MemoryInstallIdentityStore> installStore =
      std::make_shared<MemoryInstallIdentityStore>();
  std::shared_ptr<RivuHostGatewayImpl> gateway =
      std::make_shared<RivuHostGatewayImpl>(recorded, installStore, noEnvironment());
};

}  // namespace trevix::test
