/*
 * Tells the backend about this machine in three calls: the installation enrolls, a launch
 * registers, and heartbeats follow up with eligibility and capabilities. Enrollment takes its host
 * id and proof from the install identity store, while registration and heartbeats take them from
 * the launch identity the caller passes in. Each method builds its contract request, awaits
 * callCallable with hostFailures naming the operation, and reads the answer; enrollment returns
 * nothing and instead throws when the answer does not confirm it.
 */
#include "gateway/host/hosts.h"

#include "backend/contract/host_callables.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"
#include "gateway/host/host_call_p.h"
#include "platform/host/rivu_host_identity_service.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"

#include <QtCore/qsystemdetection.h>

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kEnrollmentNotConfirmed =
    "The Mac installation enrollment was not confirmed.";

}  // namespace

RivuHosts::RivuHosts(std::shared_ptr<CallableFunctions> functions,
                     std::shared_ptr<RivuHostInstallIdentityStore> identityStore,
                     EnvironmentReader environment)
    : m_functions(std::move(functions)),
      m_identityStore(std::move(identityStore)),
      m_environment(std::move(environment)) {}

std::string_view RivuHosts::hostPlatform() {
#ifdef Q_OS_MACOS
  return "macos";
#else
  return "linux";
#endif
}

std::string_view RivuHosts::hostDeviceFamily() {
#ifdef Q_OS_MACOS
  return "Mac";
#else
  return "Linux";
#endif
}

QCoro::Task<void> RivuHosts::enrollCurrentInstallation() {
  for (const char* variable :
       {"TREVIX_RIVU_AGENT_PREVIEW_SESSION", "TREVIX_RIVU_PREVIEW_RUNTIME"}) {
    // Either variable is enough to skip enrollment, and the task then finishes without an error.
    // Unset, empty or whitespace-only values do not count: " " enrolls as usual, "1" does not.
    const std::optional<std::string> value = m_environment(variable);
    // A preview process works for a host; it never enrolls one.
    if (value && !text::trim(*value).empty()) co_return;
  }
  // Two awaits come before the call, so both services are copied now and no member is read after
  // the first suspension. The copy also keeps the store alive that identities is built on.
  auto functions = m_functions;
  auto store = m_identityStore;
  const RivuHostIdentityService identities(*store);
  QCoro::Task<std::string> resolvingId = identities.resolveInstallId();
  const std::string hostId = co_await std::move(resolvingId);
  // The generated proof is only an offer; the one to send is whatever the store resolves to, so
  // the request must use hostProof and not the generated value.
  QCoro::Task<std::string> resolvingProof =
      store->resolveProof(RivuIdentifierGenerator::hostProof());
  const std::string hostProof = co_await std::move(resolvingProof);

  contract::EnrollHost::Request request{
      .installation = {.hostId = hostId, .hostProof = hostProof}};
  const auto answer = co_await callCallable<contract::EnrollHost>(
      std::move(functions), std::move(request), internal::hostFailures("enroll-host"));
  // An answer that confirms a different host id counts as no enrollment, even with enrolled set.
  if (!answer.enrolled || answer.hostId != hostId) {
    internal::hostAnswerMismatch("enroll-host", std::string(kEnrollmentNotConfirmed));
  }
}

QCoro::Task<RivuHostRegistration> RivuHosts::registerHost(RivuHostLaunchIdentity identity,
                                                          RivuHostRegistrationDetails details) {
  contract::RegisterHost::Request request{
      .launch = internal::launchOf(identity),
      .displayName = details.displayName,
      .platform = std::string(hostPlatform()),
      .deviceFamily = std::string(hostDeviceFamily()),
      .osVersion = details.osVersion,
      .architecture = std::nullopt,
      .appVersion = details.appVersion,
      .appBuildNumber = details.appBuildNumber,
      .updateChannel = details.updateChannel,
      .sessionEligible = details.sessionEligible,
      .sessionIneligibilityReason = details.sessionIneligibilityReason,
      .capabilities = details.capabilities.toMap()};
  // m_functions is read as the call starts; past the await only the answer is used, which lets
  // this object go away meanwhile.
  const auto answer = co_await callCallable<contract::RegisterHost>(
      m_functions, std::move(request), internal::hostFailures("register-host"));
  co_return RivuHostRegistration{.hostId = answer.hostId,
                                 .sessionId = answer.sessionId,
                                 .accountId = answer.accountId,
                                 .registeredAt = answer.registeredAt,
                                 .serviceRevision = answer.serviceRevision};
}

QCoro::Task<Instant> RivuHosts::heartbeatHost(RivuHostLaunchIdentity identity,
                                              RivuHostHeartbeat heartbeat) {
  // Absent capabilities stay an empty optional in the request, distinct from a map without
  // entries.
  contract::HeartbeatHost::Request request{
      .launch = internal::launchOf(identity),
      .capabilities = heartbeat.capabilities ? std::optional<Value>(heartbeat.capabilities->toMap())
                                             : std::nullopt,
      .sessionEligible = heartbeat.sessionEligible,
      .sessionIneligibilityReason = heartbeat.sessionIneligibilityReason};
  const auto answer = co_await callCallable<contract::HeartbeatHost>(
      m_functions, std::move(request), internal::hostFailures("heartbeat-host"));
  co_return answer.lastSeenAt;
}

}  // namespace trevix
