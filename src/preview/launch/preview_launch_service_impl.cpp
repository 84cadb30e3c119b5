/*
 * Opens a project's Preview and hands out addresses for it, choosing the path by whether this
 * machine may run local work. If it may, the opening goes through PreviewHostImpl, which serves it
 * from a running primary preview or starts the declared one; otherwise a RemotePreviewService
 * supplies a link for the external browser or an access for the in-app client connections. Phases
 * go to the caller's reporter or to the per-project streams of observeOpening. Those streams and
 * the client connections are the state that calls share, until close() ends both. Launch failures
 * are recorded separately, in the project's conversation.
 */
#include "preview/launch/preview_launch_service_impl.h"

#include "base/async/launch.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/host/preview_host_impl.h"
#include "preview/remote/platform_preview_client_connections.h"
#include "preview/remote/remote_preview_service.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "shell/navigation/navigation_provider.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <utility>
#include <vector>

namespace trevix {

PreviewLaunchServiceImpl::PreviewLaunchServiceImpl(Services services)
    : m_services(std::move(services)) {}

PreviewLaunchServiceImpl::~PreviewLaunchServiceImpl() = default;

namespace {

// Without the backend's live previews a machine that does not host has no way to open one.
RuntimeAdapterException remotePreviewUnavailable() {
  return RuntimeAdapterException("preview_host_unavailable",
                                 "Preview opens only on the Mac that hosts this project for now.");
}

// The in-app browser's profile of a project's primary preview, one per account.
std::string clientProfileKey(const std::string& accountId, const RivuFoundationProject& project) {
  // An array keeps the ids as separate elements, so two different sets of ids cannot run together
  // into one key.
  return Value::array({accountId, project.organizationId, project.id, "primary"}).dump();
}

RivuProject iconProjectOf(const RivuFoundationProject& project) {
  if (project.project) return *project.project;
  RivuProject shown;
  shown.id = project.id;
  shown.name = project.name;
  return shown;
}

}  // namespace

// Without local work the repository and presentLocalWindow play no part: the link goes to the
// external browser. With it, the project must still be selected and the repository must be the
// project's own. A refusal is thrown, not returned, so callers can classify it.
QCoro::Task<void> PreviewLaunchServiceImpl::openProjectPreview(
    RivuFoundationProject project, std::optional<RivuRepository> repository,
    PreviewStartupReporter onPhase, bool presentLocalWindow) {
  // Copied: the service may close while the opening runs.
  const std::shared_ptr<PreviewLaunchAccess> adapter = m_services.adapter;
  if (!adapter) throw remotePreviewUnavailable();
  if (!adapter->canRunLocalWorker()) {
    // Another machine hosts: a phone's link in the external browser.
    const std::function<QCoro::Task<void>(std::string)> openExternally =
        m_services.openExternally;
    if (onPhase) co_await onPhase(RivuPreviewStartupPhase::waitingForApp);
    const std::shared_ptr<RemotePreviewService> asking = remote();
    const std::string link = co_await asking->createLink(project);
    // Starting from whether a callback exists lets a missing browser callback and a failing one
    // end in the same state error. The callback's own exception is not passed on.
    bool opened = static_cast<bool>(openExternally);
    if (opened) {
      try {
        co_await openExternally(link);
      } catch (...) {
        opened = false;
      }
    }
    if (!opened) throw PreviewStateError("The phone browser could not open Preview.");
    // Reported only after the browser callback has succeeded, so a failed opening never announces
    // ready.
    if (onPhase) co_await onPhase(RivuPreviewStartupPhase::ready);
    co_return;
  }
  // The user may have switched projects since asking; without this check a Preview could open for
  // a project that is no longer selected.
  if (adapter->navigation().selectedProjectId() != project.id)
    throw PreviewStateError("The selected project changed before Preview opened. Try again.");
  const std::shared_ptr<PreviewHostImpl> host = m_services.host ? m_services.host() : nullptr;
  // A missing host and a repository of another project or organization share one code. The issue
  // resolver lists it in no table, so it becomes hostUnavailable, which is not recorded in the
  // conversation.
  if (!host || !repository || repository->id != project.repositoryId ||
      repository->organizationId != project.organizationId)
    throw RuntimeAdapterException("preview_host_unavailable",
                                  "The local Preview service is still connecting.");
  // Checked before the icon is read or anything starts. The resolver maps this code to
  // setupRequired, so unlike the refusal above it can be recorded for the user.
  if (co_await host->primaryPreviewUndeclared(project, *repository))
    throw RuntimeAdapterException("preview_surface_missing",
                                  "The project does not declare a browser Preview.");
  std::vector<std::uint8_t> icon;
  // Only a local window shows the icon; the embedded and link openings pass false and leave it
  // empty.
  if (presentLocalWindow) icon = co_await adapter->projectIcon(iconProjectOf(project), *repository);
  const FoundationPrimaryPreviewCoordinator::DeclaredOpening opening{
      .presentLocalWindow = presentLocalWindow,
      .project = project,
      .repository = *repository,
      .startupReporter = std::move(onPhase),
      .projectIconPng = std::move(icon)};
  // Reuse is tried first, so a running preview is served without going through exclusive(). Only a
  // real start goes there, under a key such as "primary-preview:p1:r1". The closure holds its own
  // copies of the host and the opening.
  if (co_await host->openReusableDeclaredPrimaryPreview(opening)) co_return;
  co_await adapter->exclusive([host, opening] { return host->openDeclaredPrimaryPreview(opening); },
                              "primary-preview:" + project.id + ":" + repository->id);
}

QCoro::Task<RivuFoundationProject> PreviewLaunchServiceImpl::foundationProject(
    std::string organizationId, std::string projectId) const {
  // Copied before the await, because this coroutine does not keep the service alive. A missing
  // reader and an id that is not in the list end in the same error.
  const auto read = m_services.projects;
  if (read) {
    const std::vector<RivuFoundationProject> projects = co_await read(organizationId);
    for (const RivuFoundationProject& project : projects) {
      if (project.id == projectId) co_return project;
    }
  }
  throw PreviewStateError("The selected project is not available to open its Preview.");
}

// Where local work may run, this opens the primary preview without a window, then asks the host
// for its address and adds the organization and project ids to the query. Elsewhere
// openClientPreview supplies the address.
QCoro::Task<std::string> PreviewLaunchServiceImpl::createEmbeddedProjectPreviewLink(
    RivuFoundationProject project, std::optional<RivuRepository> repository) {
  const auto self = shared_from_this();
  reportOpening(project.id, "checkingConnection");
  const std::shared_ptr<PreviewLaunchAccess> adapter = m_services.adapter;
  if (!adapter) throw remotePreviewUnavailable();
  if (!adapter->canRunLocalWorker()) co_return co_await openClientPreview(std::move(project));
  const std::function<std::shared_ptr<PreviewHostImpl>()> hostOf = m_services.host;
  // The phases go to the project's opening stream, as long as the service is open.
  const std::string projectId = project.id;
  const std::weak_ptr<PreviewLaunchServiceImpl> weak = weak_from_this();
  // Held weakly, so a reporter that outlives this call cannot keep the service alive; phases
  // arriving after it is gone are dropped.
  PreviewStartupReporter toStream = [weak, projectId](RivuPreviewStartupPhase phase) {
    if (const auto self = weak.lock()) self->reportStartupPhase(projectId, phase);
    return endedTask();
  };
  co_await openProjectPreview(project, repository, std::move(toStream), false);
  // The host is asked for again after the opening, so the address comes from the one in place now.
  const std::shared_ptr<PreviewHostImpl> host = hostOf ? hostOf() : nullptr;
  const std::optional<std::string> address =
      host ? host->currentProjectPreviewUri(project) : std::nullopt;
  if (!address) throw PreviewStateError("The local Preview is unavailable.");
  QUrl url(QString::fromStdString(*address));
  QUrlQuery query(url);
  // Removing a name before adding it leaves exactly one value for it. With o1 and p1,
  // "a=1&ostrelProjectId=old" becomes "a=1&ostrelOrganizationId=o1&ostrelProjectId=p1"; other
  // parameters stay.
  for (const auto& [name, value] :
       {std::pair{QStringLiteral("ostrelOrganizationId"),
                  QString::fromStdString(project.organizationId)},
        std::pair{QStringLiteral("ostrelProjectId"), QString::fromStdString(project.id)}}) {
    query.removeAllQueryItems(name);
    query.addQueryItem(name, value);
  }
  url.setQuery(query);
  co_return url.toString(QUrl::FullyEncoded).toStdString();
}

// Makes a new service on each call and needs the live previews, the surfaces and the clock;
// without one of them the remote path is refused.
std::shared_ptr<RemotePreviewService> PreviewLaunchServiceImpl::remoteReporting(
    std::function<void(std::string)> onPhase) const {
  if (!m_services.livePreviews || !m_services.surfaces || !m_services.clock) {
    throw remotePreviewUnavailable();
  }
  // Left empty without a callback, since wrapping an empty function would give a reporter that
  // looks usable but throws when called.
  RemotePreviewService::PhaseReporter reporter;
  if (onPhase) reporter = [onPhase](const std::string& phase) { onPhase(phase); };
  return RemotePreviewService::create({.livePreviews = m_services.livePreviews,
                                       .surfaces = m_services.surfaces,
                                       .clock = m_services.clock,
                                       .onPhase = std::move(reporter)});
}

std::shared_ptr<RemotePreviewService> PreviewLaunchServiceImpl::remote() const {
  return remoteReporting({});
}

std::shared_ptr<RemotePreviewService> PreviewLaunchServiceImpl::remoteFor(
    const std::string& projectId) {
  const std::weak_ptr<PreviewLaunchServiceImpl> weak = weak_from_this();
  return remoteReporting([weak, projectId](std::string phase) {
    if (const auto self = weak.lock()) self->reportOpening(projectId, std::move(phase));
  });
}

// Where local work may run, the primary preview is opened first, without a window, so that it
// exists before a link is requested. The link request then names this host if the adapter has an
// identity; otherwise it goes out without a host id.
QCoro::Task<std::string> PreviewLaunchServiceImpl::createProjectPreviewLink(
    RivuFoundationProject project, std::optional<RivuRepository> repository) {
  const auto self = shared_from_this();
  const std::shared_ptr<PreviewLaunchAccess> adapter = m_services.adapter;
  std::optional<std::string> hostId;
  if (adapter && adapter->canRunLocalWorker()) {
    const std::string projectId = project.id;
    const std::weak_ptr<PreviewLaunchServiceImpl> weak = weak_from_this();
    PreviewStartupReporter toStream = [weak, projectId](RivuPreviewStartupPhase phase) {
      if (const auto service = weak.lock()) service->reportStartupPhase(projectId, phase);
      return endedTask();
    };
    co_await openProjectPreview(project, repository, std::move(toStream), false);
    if (const std::optional<RivuHostLaunchIdentity> identity = adapter->identity()) {
      hostId = identity->hostId();
    }
  }
  const std::shared_ptr<RemotePreviewService> asking = remote();
  co_return co_await asking->createLink(std::move(project), std::move(hostId));
}

QCoro::Task<std::string> PreviewLaunchServiceImpl::openClientPreview(
    RivuFoundationProject project) {
  const auto self = shared_from_this();
  reportOpening(project.id, "checkingConnection");
  // Made on first use and then shared by the openings of all projects, which the profile key tells
  // apart, until a stop or close() takes them.
  if (!m_clients) {
    if (!m_services.clock) throw remotePreviewUnavailable();
    m_clients = PlatformPreviewClientConnections::create({.clock = m_services.clock,
                                                          .browserOrigins = m_services.browserOrigins,
                                                          .liveSettings = m_services.liveSettings,
                                                          .log = m_services.log.get()});
  }
  // The local copy keeps the connections alive through the await even if a stop or close() empties
  // m_clients meanwhile.
  const std::shared_ptr<PlatformPreviewClientConnections> clients = m_clients;
  const std::shared_ptr<RemotePreviewService> asking = remoteFor(project.id);
  // The first access is any ready one; every later call asks for a fresh one.
  auto refresh = std::make_shared<bool>(false);
  // The flag is shared so that copies of this function see the same value. exchange returns the
  // old value and leaves true: the first call passes false, the second and later ones true.
  PreviewClientConnections::RemoteAccess access = [asking, project, refresh]() {
    const bool again = std::exchange(*refresh, true);
    return asking->createAccess(project, again);
  };
  const std::string address =
      co_await clients->open(std::move(access), clientProfileKey(m_services.accountId, project));
  reportOpening(project.id, "loadingPage");
  co_return address;
}

QCoro::Task<void> PreviewLaunchServiceImpl::stopProjectPreviewLink(RivuFoundationProject project) {
  const auto self = shared_from_this();
  // The member is emptied before the await, so a second stop does not close the same connections
  // again and an opening that starts meanwhile makes its own.
  if (const std::shared_ptr<PlatformPreviewClientConnections> clients = std::exchange(m_clients, nullptr)) {
    co_await clients->close();
  }
  const std::shared_ptr<RemotePreviewService> asking = remote();
  co_await asking->stop(std::move(project));
}

// The first call for a project creates its broadcast stream, which several listeners can share;
// later calls return the same one. It has to come before the opening, because phases reported for
// a project without a stream are dropped.
Stream<std::string> PreviewLaunchServiceImpl::observeOpening(const std::string& projectId) {
  auto found = m_openings.find(projectId);
  if (found == m_openings.end()) {
    found =
        m_openings.emplace(projectId, StreamController<std::string>(StreamKind::Broadcast)).first;
  }
  return found->second.stream();
}

void PreviewLaunchServiceImpl::reportOpening(const std::string& projectId, std::string phase) {
  // Looked up with find, so that reporting for a project nobody observes creates no entry.
  const auto found = m_openings.find(projectId);
  if (found == m_openings.end() || found->second.isClosed()) return;
  found->second.add(std::move(phase));
}

// A started preview still has its page to load, so ready becomes "loadingPage", the same text
// openClientPreview reports once it has an address. Other phases go out under their enum names.
void PreviewLaunchServiceImpl::reportStartupPhase(const std::string& projectId,
                                                  RivuPreviewStartupPhase phase) {
  reportOpening(projectId, phase == RivuPreviewStartupPhase::ready ? std::string("loadingPage")
                                                                   : std::string(enumName(phase)));
}

// With only an issue known, the attempt id uses the issue's name as the code and the fixed text
// for a missing message.
QCoro::Task<void> PreviewLaunchServiceImpl::reportProjectPreviewLaunchIssue(
    PreviewLaunchIssue issue, RivuFoundationProject project) {
  co_await reportProjectPreviewLaunchFailure(PreviewLaunchFailure{.issue = issue},
                                             std::move(project));
}

QCoro::Task<void> PreviewLaunchServiceImpl::reportProjectPreviewLaunchFailure(
    PreviewLaunchFailure failure, RivuFoundationProject project) {
  // Nothing is recorded, and nothing thrown, for an unavailable host, without a launch identity or
  // without the conversation gateway.
  if (failure.issue == PreviewLaunchIssue::hostUnavailable) co_return;
  const std::optional<RivuHostLaunchIdentity> identity =
      m_services.adapter ? m_services.adapter->identity() : std::nullopt;
  if (!identity || !m_services.conversations) co_return;
  // What the calls below need, copied: the service may close while they run.
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  const std::shared_ptr<DebugLog> log = m_services.log;
  const std::optional<std::string> revision = text::firstNonBlank({project.defaultBranchRevision});
  // The attempt id is computed from the same revision the record carries, so a new revision gives
  // a new attempt. The conversation id stays empty until the conversation has been opened below.
  RivuPreviewLaunchIssue record{
      .attemptId = PreviewLaunchIssueResolver::attemptId(project.id, failure, revision),
      .conversationId = {},
      .failureCode = text::firstNonBlank({failure.failureCode}),
      .failureMessage = text::firstNonBlank({failure.message}),
      .issueCode = std::string(enumName(failure.issue)),
      .organizationId = project.organizationId,
      .projectId = project.id,
      .sourceRevision = revision};
  try {
    const RivuProjectConversation conversation =
        co_await conversations->openProjectConversation(project.organizationId, project.id);
    record.conversationId = conversation.id;
    co_await conversations->recordPreviewLaunchIssue(std::move(record), *identity);
  } catch (...) {
    if (log) {
      log->couldNot("record the Preview guidance message", std::current_exception(),
                    "trevix.rivu.preview");
    }
    // Rethrown after logging, so the caller learns that the report failed; PreviewInspection
    // relies on this to answer that it was not reported.
    throw;
  }
}

QCoro::Task<void> PreviewLaunchServiceImpl::close() {
  const auto self = shared_from_this();
  // The streams are taken out before the await, so phases that arrive while the connections close
  // find no entry and are dropped. A moved-from map has unspecified contents, hence the clear().
  std::map<std::string, StreamController<std::string>> openings = std::move(m_openings);
  m_openings.clear();
  if (const std::shared_ptr<PlatformPreviewClientConnections> clients = std::exchange(m_clients, nullptr)) {
    co_await clients->close();
  }
  // Closed last, so listeners see their stream end only after the client connections are down.
  for (auto& [projectId, opening] : openings) opening.close();
}

}  // namespace trevix
