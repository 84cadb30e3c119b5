/*
 * Answers folder requests addressed to this host. start() listens for pending request documents,
 * onRequests() picks the unexpired ones meant for this launch, and carryOut() runs each through
 * execute() and reports the result or a failure text with a callable. An error in the work becomes
 * the answer and does not stop the worker. The worker must be owned by a shared_ptr before start()
 * is called, since the listener callbacks hold only weak references to it.
 */
#include "gateway/source/rivu_host_folder_worker.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/host_folder_callables.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"
#include "gateway/source/rivu_host_folder_listing.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "gateway/source/source_paths_p.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kRetryableCodes = {"unavailable", "internal",
                                                             "deadline-exceeded", "aborted"};

// A value of the wrong type counts as missing, so callers treat the two alike.
std::optional<std::string> textField(const Value& request, const char* key) {
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                : std::nullopt;
}

std::string requiredField(const Value& request, const char* key) {
  std::optional<std::string> value = textField(request, key);
  if (!value) throw PlatformStateError(std::string("The folder request has no ") + key + ".");
  return std::move(*value);
}

// The folder a request acts on: its path (which must be absolute: a relative one would depend on
// where this process happens to run), else the home folder, else the current folder.
std::string requestFolder(const Value& request) {
  std::string folder;
  if (const std::optional<std::string> path = textField(request, "path")) {
    // An empty path is refused, while a missing one falls through to the home folder. A NUL is
    // refused because system calls stop there: "/a" followed by NUL and "b" would be opened as
    // "/a".
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
      throw PlatformStateError("The folder path must be absolute.");
    }
    folder = *path;
  } else if (const std::optional<std::string> home = hostEnvironmentVariable("HOME");
             home && !home->empty()) {
    folder = *home;
  } else {
    folder = fs::current_path().string();
  }
  return canonicalPath(folder).string();
}

// A new folder's name is one entry of its parent, never a path.
std::string folderName(const Value& request) {
  // With ".." or a slash in the name, the joined path could lie outside the parent or more than
  // one level below it.
  const std::optional<std::string> name = textField(request, "folderName");
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
    throw PlatformStateError("Choose a folder name without slashes.");
  }
  return *name;
}

std::string failureText(const std::exception_ptr& error) {
  try {
    // Rethrowing recovers the type behind the exception_ptr, so that readiness errors can supply
    // their own text.
    std::rethrow_exception(error);
  } catch (const RivuSourceReadinessException& e) {
    return e.toString();
  } catch (...) {
    return source_paths::errorText(error);
  }
}

// Does the work of one request and returns the answer map; a refusal is thrown, and carryOut()
// turns it into the failure text. The shared registry and the callback are taken by value because
// the coroutine may outlive the worker.
QCoro::Task<Value> execute(std::shared_ptr<RivuRepositoryAttachmentsImpl> registry,
                           RivuHostFolderWorker::AttachmentCallback attached, Clock* clock,
                           Value request) {
  const std::string action = textField(request, "action").value_or("");
  // Handled before requestFolder(), since a read needs no folder and must not fail over one.
  if (action == "read") {
    std::string organizationId = requiredField(request, "organizationId");
    std::string repositoryId = requiredField(request, "repositoryId");
    const std::optional<RivuLocalRepositoryAttachment> attachment =
        co_await registry->read(std::move(organizationId), std::move(repositoryId));
    co_return Value{{"attachment", attachment ? attachment->toMap() : Value(nullptr)}};
  }
  const std::string folder = requestFolder(request);
  if (action == "list") {
    co_return RivuHostFolderListing::listDirectory(folder, textField(request, "afterName")).toMap();
  }
  if (action == "create") {
    const std::string name = folderName(request);
    const std::string created = folder == "/" ? "/" + name : folder + "/" + name;
    // create_directory() reports no error for a folder that already exists, so this check has to
    // come first. It refuses any kind of entry, not just folders.
    if (entryKind(created) != EntryKind::Missing) {
      throw PlatformStateError("A folder named \"" + name + "\" already exists there.");
    }
    fs::create_directory(created);
    co_return RivuHostFolderListing::listDirectory(canonicalPath(created).string(), std::nullopt)
        .toMap();
  }
  // An action not answered above is inspected here, so a new action needs its branch before this
  // point.
  std::string projectRoot = textField(request, "projectRootPath").value_or(".");
  std::string checkout = folder;
  const RivuLocalRepositoryInspection inspection =
      co_await registry->inspectCheckout(std::move(checkout), std::move(projectRoot));
  if (action == "attach") {
    std::string organizationId = requiredField(request, "organizationId");
    std::string repositoryId = requiredField(request, "repositoryId");
    // Apart from the two ids, the fields come from the inspection and the clock, not from the
    // request. The ids are copied because the callback below takes the originals.
    RivuLocalRepositoryAttachment attachment{
        .organizationId = organizationId,
        .repositoryId = repositoryId,
        .repositoryName = inspection.repositoryName,
        .checkoutPath = inspection.repositoryPath,
        .repositoryStorageKey = inspection.repositoryStorageKey,
        .defaultBranch = inspection.defaultBranch,
        .remoteUrl = inspection.remoteUrl,
        .attachedAtIso8601 = clock->now().toIso8601(),
    };
    co_await registry->attach(std::move(attachment));
    // The callback starts only after the registry call has finished, and an exception from it
    // becomes the request's failure.
    if (attached) co_await attached(std::move(organizationId), std::move(repositoryId));
  }
  co_return inspectionToMap(inspection);
}

}  // namespace

// m_registry is built from m_services.runner, so m_services has to be declared before m_registry
// in the class.
RivuHostFolderWorker::RivuHostFolderWorker(std::string hostAccountId,
                                           RivuHostLaunchIdentity identity,
                                           AttachmentCallback repositoryFolderAttached,
                                           Services services, Clock& clock)
    : m_hostAccountId(std::move(hostAccountId)),
      m_identity(std::move(identity)),
      m_repositoryFolderAttached(std::move(repositoryFolderAttached)),
      m_services(std::move(services)),
      m_clock(clock),
      m_registry(std::make_shared<RivuRepositoryAttachmentsImpl>(m_services.runner)) {}

RivuHostFolderWorker::~RivuHostFolderWorker() = default;

void RivuHostFolderWorker::start() {
  // A second call while listening does nothing. After a listen error the subscription is gone and
  // a new call listens afresh, but after dispose() the worker cannot be started again.
  if (m_disposed || m_subscription) return;
  const Query pending =
      Query(CollectionReference(
                contract::backendPath({"accounts", m_hostAccountId, "hostFolderRequests"})))
          .where("state", FilterOperator::Equal, BackendValue(std::string("pending")));
  const std::weak_ptr<RivuHostFolderWorker> weakSelf = weak_from_this();
  m_subscription = m_services.documents->listen(
      pending, ListenOptions{},
      [weakSelf](const QuerySnapshot& snapshot) {
        if (auto self = weakSelf.lock()) self->onRequests(snapshot);
      },
      [weakSelf](const BackendError&) {
        // Idle until started again.
        if (auto self = weakSelf.lock()) self->m_subscription.reset();
      });
}

// Stops new requests from being taken up; those already launched are not awaited.
QCoro::Task<void> RivuHostFolderWorker::dispose() {
  m_disposed = true;
  if (m_subscription) {
    m_subscription->remove();
    m_subscription.reset();
  }
  co_return;
}

void RivuHostFolderWorker::onRequests(const QuerySnapshot& snapshot) {
  if (m_disposed) return;
  const std::int64_t now = m_clock.now().millisecondsSinceEpoch();
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (!document.exists()) continue;
    Value request = toValue(document.data());
    const auto expires = request.find("expiresAtMillis");
    // The request must name both this host and this launch, so one filed for an earlier session is
    // left alone. NaN and infinity are ruled out before the cast, which is undefined for them.
    // With now at 1000, an expiry of 999 is skipped and 1000 still runs.
    const bool current = textField(request, "hostId") == m_identity.hostId() &&
                         textField(request, "hostSessionId") == m_identity.sessionId() &&
                         expires != request.end() && expires->is_number() &&
                         std::isfinite(expires->get<double>()) &&
                         static_cast<std::int64_t>(expires->get<double>()) >= now;
    // A request can turn up in further snapshots while its answer is being worked out; m_inFlight
    // keeps it from being started twice.
    if (!current || m_inFlight.contains(document.id())) continue;
    // Added before launch(), because a carryOut() that finished at once would erase the id first
    // and leave it here for good.
    m_inFlight.insert(document.id());
    launch(carryOut(document.id(), std::move(request)), "answer a folder request");
  }
}

// Runs the work once, then tries to report it up to kCompletionAttempts times; a retry sends the
// same answer and does not repeat the work.
QCoro::Task<void> RivuHostFolderWorker::carryOut(std::string requestId, Value request) {
  const auto guard = weakGuard(this);
  std::shared_ptr<RivuRepositoryAttachmentsImpl> registry = m_registry;
  AttachmentCallback attached = m_repositoryFolderAttached;
  std::shared_ptr<CallableFunctions> functions = m_services.functions;
  Clock* clock = &m_clock;
  const RivuHostLaunchIdentity identity = m_identity;

  Value answer;
  std::optional<std::string> failure;
  try {
    answer = co_await execute(registry, attached, clock, std::move(request));
  } catch (...) {
    failure = failureText(std::current_exception());
  }

  for (int attempt = 1; attempt <= kCompletionAttempts; ++attempt) {
    if (!guard.lock()) co_return;  // disposed: the request stays for a later launch to ignore
    // Built anew in each round, as the call below consumes it. Either result or failure is set,
    // not both.
    contract::CompleteHostFolderOperation::Request completion;
    try {
      completion = {.requestId = requestId,
                    .launch = {.hostId = identity.hostId(),
                               .sessionId = identity.sessionId(),
                               .hostProof = identity.hostProof()},
                    .result = failure ? std::nullopt : std::optional<Value>(answer),
                    .failure = failure};
    } catch (const PlatformStateError&) {
      break;  // a launch without a proof cannot answer
    }
    const CallOptions options{.timeout = kCompletionTimeout};
    std::optional<Duration> retryAfter;
    try {
      co_await callCallable<contract::CompleteHostFolderOperation>(
          functions, std::move(completion), options);
      break;
    } catch (const Error& e) {
      const bool retryable = std::find(kRetryableCodes.begin(), kRetryableCodes.end(), e.code()) !=
                             kRetryableCodes.end();
      // There is no pause after the last attempt. Before that the wait grows by half a second each
      // time: 500 ms after the first failure, 1000 ms after the second.
      if (!retryable || attempt == kCompletionAttempts) break;
      retryAfter = std::chrono::milliseconds(500 * attempt);
    } catch (...) {
      break;
    }
    co_await clock->sleep(*retryAfter);
  }
  // The id is erased whether or not the answer got through, so a request still pending in a later
  // snapshot is taken up again.
  if (auto self = guard.lock()) self->m_inFlight.erase(requestId);
}

}  // namespace trevix
