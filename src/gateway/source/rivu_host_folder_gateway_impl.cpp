/*
 * Carries out folder actions on a Mac through the backend. Each action fills an OperationRequest
 * and passes it to operation(), which files it with a callable, listens to the request document
 * until its state is completed or failed, and returns the result map for the action to decode.
 * Filing a request also refreshes the selected host, its display name and the host list, so
 * hosts() is empty until a first request has been filed. An operation needs a signed-in user.
 */
#include "gateway/source/rivu_host_folder_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/contract/host_folder_callables.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// How the request ended according to its document: result counts only if failed is false, and
// failure may be empty even if failed is true, which operation() covers with a default text.
struct Outcome {
  bool failed = false;
  Value result;
  std::optional<std::string> failure;
};

}  // namespace

RivuHostFolderGatewayImpl::RivuHostFolderGatewayImpl(Services services, Clock& clock,
                                                     std::string organizationId,
                                                     std::optional<std::string> connectedHostId)
    : m_services(std::move(services)),
      m_clock(clock),
      m_organizationId(std::move(organizationId)),
      m_connectedHostId(std::move(connectedHostId)),
      m_selectedHostId(m_connectedHostId) {}

// With "A" as the connected host, choosing "A" passes and "B" throws. With none connected the id
// is taken as given and goes out as hostId with the next operation.
void RivuHostFolderGatewayImpl::selectHost(const std::string& hostId) {
  if (m_connectedHostId && *m_connectedHostId != hostId) {
    throw PlatformStateError("Change the connected host in Settings.");
  }
  m_selectedHostId = hostId;
}

// m_hosts keeps the backend's whole list and is narrowed here, so the result is empty if the
// connected host is not in it.
std::vector<RivuHostFolderHost> RivuHostFolderGatewayImpl::hosts() const {
  if (!m_connectedHostId) return m_hosts;
  std::vector<RivuHostFolderHost> connected;
  for (const RivuHostFolderHost& host : m_hosts) {
    if (host.id == *m_connectedHostId) connected.push_back(host);
  }
  return connected;
}

QCoro::Task<Value> RivuHostFolderGatewayImpl::operation(OperationRequest request) {
  // The gateway may be destroyed while this coroutine is suspended, so what later steps need is
  // copied into the frame now, and after the first co_await members are reached only through the
  // guard.
  const auto guard = weakGuard(this);
  const Services services = m_services;
  Clock* clock = &m_clock;
  const std::optional<AuthUser> user = services.authentication->currentUser();
  if (!user) throw PlatformStateError("Sign in to choose a Mac folder.");

  contract::RequestHostFolderOperation::Request asked{.organizationId = m_organizationId,
                                                      .action = request.action,
                                                      .path = request.path,
                                                      .afterName = request.afterName,
                                                      .projectRootPath = request.projectRootPath,
                                                      .repositoryId = request.repositoryId,
                                                      .folderName = request.folderName,
                                                      .hostId = m_selectedHostId};
  const contract::RequestHostFolderOperation::Answer filed =
      co_await callCallable<contract::RequestHostFolderOperation>(services.functions,
                                                                  std::move(asked));
  const std::string requestId = filed.requestId;
  // The host named in the backend's answer replaces the selection, so the next operation asks for
  // that same host.
  if (auto self = guard.lock()) {
    self->m_selectedHostId = filed.hostId;
    self->m_hostDisplayName = filed.hostDisplayName;
    self->m_hosts.clear();
    for (const auto& host : filed.hosts) {
      self->m_hosts.push_back(RivuHostFolderHost{.id = host.id, .displayName = host.displayName});
    }
  }

  const DocumentReference document(std::string(RivuFoundationPaths::kRoot) + "/accounts/" +
                                   user->uid + "/hostFolderRequests/" + requestId);
  Completer<Outcome> answered;
  std::unique_ptr<ListenerRegistration> listener = services.documents->listen(
      document, ListenOptions{},
      [answered](const DocumentSnapshot& snapshot) {
        // A missing document or a state other than the two below leaves the wait running.
        if (!snapshot.exists()) return;
        const Value data = toValue(snapshot.data());
        const std::string state = data.value("state", "");
        if (state == "completed") {
          // A result that is missing or not an object becomes an empty map, from which read()
          // reports no attachment while list() fails to decode.
          const auto it = data.find("result");
          answered.tryComplete(
              Outcome{false, it != data.end() && it->is_object() ? *it : Value::object(), {}});
        } else if (state == "failed") {
          const auto it = data.find("failure");
          answered.tryComplete(Outcome{true, Value(),
                                       it != data.end() && it->is_string()
                                           ? std::optional<std::string>(it->get<std::string>())
                                           : std::nullopt});
        }
      },
      [answered](const BackendError& error) {
        answered.tryCompleteError(std::make_exception_ptr(error));
      });

  // A catch block cannot contain co_await, so a failure is kept here until the listener is removed
  // and the document deleted.
  std::optional<Outcome> outcome;
  std::exception_ptr waitFailure;
  try {
    Future<Outcome> future = answered.future();
    outcome = co_await withTimeout<Outcome>(*clock, kAnswerTimeout, std::move(future));
  } catch (const TimedOut&) {
    waitFailure = std::make_exception_ptr(RivuFoundationException(
        "deadline-exceeded", request.action, "The Mac did not answer in time."));
  } catch (...) {
    waitFailure = std::current_exception();
  }
  // Reached after an answer, a timeout and a listener error alike, so listening ends before the
  // document is deleted.
  listener->remove();
  listener.reset();
  try {
    DocumentReference toDelete = document;
    co_await services.documents->remove(std::move(toDelete));
  } catch (...) {
    // The request expires on its own; its outcome is what the caller needs.
  }
  // This test comes first because outcome is empty whenever the wait failed.
  if (waitFailure) std::rethrow_exception(waitFailure);
  if (outcome->failed) {
    throw RivuFoundationException("host-folder-failed", request.action,
                                  outcome->failure.value_or("The Mac could not open this folder."));
  }
  co_return outcome->result;
}

// For a further page the caller passes the previous listing's nextPageName as afterName. Without a
// path the answering Mac uses its home folder, or its current folder if HOME is unset.
QCoro::Task<RivuHostFolderListing> RivuHostFolderGatewayImpl::list(
    std::optional<std::string> path, std::optional<std::string> afterName) {
  OperationRequest request{
      .action = "list", .afterName = std::move(afterName), .path = std::move(path)};
  const Value answer = co_await operation(std::move(request));
  co_return RivuHostFolderListing::fromMap(answer);
}

// The listing that comes back is the new folder's own, not its parent's.
QCoro::Task<RivuHostFolderListing> RivuHostFolderGatewayImpl::create(std::string folderName,
                                                                     std::string parentPath) {
  OperationRequest request{
      .action = "create", .folderName = std::move(folderName), .path = std::move(parentPath)};
  const Value answer = co_await operation(std::move(request));
  co_return RivuHostFolderListing::fromMap(answer);
}

QCoro::Task<RivuLocalRepositoryInspection> RivuHostFolderGatewayImpl::inspect(
    std::string path, std::string projectRootPath) {
  OperationRequest request{
      .action = "inspect", .path = std::move(path), .projectRootPath = std::move(projectRootPath)};
  const Value answer = co_await operation(std::move(request));
  co_return inspectionFromMap(answer);
}

QCoro::Task<void> RivuHostFolderGatewayImpl::attach(RivuLocalRepositoryAttachment attachment) {
  // Only the path and the repository id are sent from the attachment; the Mac works out name,
  // branch and remote by its own inspection, and the map it answers with is dropped.
  OperationRequest request{
      .action = "attach", .path = attachment.checkoutPath, .repositoryId = attachment.repositoryId};
  co_await operation(std::move(request));
}

QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> RivuHostFolderGatewayImpl::read(
    std::string repositoryId) {
  OperationRequest request{.action = "read", .repositoryId = std::move(repositoryId)};
  const Value answer = co_await operation(std::move(request));
  const auto it = answer.find("attachment");
  // The worker answers with a null attachment when its registry has none for the repository.
  if (it == answer.end() || it->is_null()) co_return std::nullopt;
  co_return RivuLocalRepositoryAttachment::fromMap(*it);
}

}  // namespace trevix
