#include "gateway/workspace/rivu_foundation_workspace_gateway.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 4> kRoleEndings = {"-manager", "-worker", "-reviewer",
                                                          "-publisher"};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> partsOf(std::string_view conversationId) {
  return text::split(conversationId, "::");
}

PlatformStateError notAvailable(const std::string& projectId) {
  return PlatformStateError("Project " + projectId + " is not available.");
}

}  // namespace

std::shared_ptr<RivuFoundationWorkspaceGateway> RivuFoundationWorkspaceGateway::create(
    RivuGatewayServices services, std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock) {
  auto gateway = std::shared_ptr<RivuFoundationWorkspaceGateway>(new RivuFoundationWorkspaceGateway(
      std::move(services), std::move(conversations), std::move(foundation), clock));
  gateway->createRunsSettingsAndHostPresence();
  gateway->startProposalActions();
  return gateway;
}

RivuFoundationWorkspaceGateway::RivuFoundationWorkspaceGateway(
    RivuGatewayServices services, std::shared_ptr<RivuProjectConversationGatewayImpl> conversations,
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock)
    : RivuGatewayImpl(std::move(services)),
      m_conversations(std::move(conversations)),
      m_foundation(std::move(foundation)),
      m_clock(clock) {}

RivuFoundationWorkspaceGateway::~RivuFoundationWorkspaceGateway() = default;

void RivuFoundationWorkspaceGateway::dispose() {
  disposeProposalActions();
  RivuGatewayImpl::dispose();
}

// ---- The account

std::string RivuFoundationWorkspaceGateway::reconcileWorkspaceAccount() {
  std::string account = signedInAccount();
  if (account == m_account) return account;
  m_account = account;
  m_state = AccountState{};
  for (const std::function<void()>& reset : m_accountStateResets) reset();
  return account;
}

void RivuFoundationWorkspaceGateway::recordProject(const RivuFoundationProject& project) {
  m_state.projectOrganizations[project.id] = project.organizationId;
  m_state.projects[project.id] = project;
}

void RivuFoundationWorkspaceGateway::targetProject(RivuFoundationProject project) {
  reconcileWorkspaceAccount();
  m_state.targetedOrganizationId = project.organizationId;
  m_state.targetedProjectId = project.id;
  recordProject(project);
}

void RivuFoundationWorkspaceGateway::acceptLinkedProject(RivuFoundationProject project) {
  reconcileWorkspaceAccount();
  recordProject(project);
}

QCoro::Task<std::string> RivuFoundationWorkspaceGateway::organizationIdForProject(
    std::string projectId) {
  const auto guard = weakGuard(this);
  const std::string account = reconcileWorkspaceAccount();
  // Copied into a named local first: GCC 12 loses a value returned straight from an if-init.
  std::optional<std::string> known = recordedOrganization(projectId);
  if (known) co_return *known;
  Clock& clock = m_clock;
  const Stream<std::vector<RivuProject>> projects = observeProjects();
  auto listed = [projectId](const std::vector<RivuProject>& list) {
    return std::any_of(list.begin(), list.end(), [&projectId](const RivuProject& project) {
      return project.id == projectId;
    });
  };
  QCoro::Task<std::vector<RivuProject>> listing =
      projects.firstWhere(std::move(listed), clock, kProjectListWait);
  try {
    co_await std::move(listing);
  } catch (const TimedOut&) {
    // A project outside the listed organization is never listed: give up rather than wait on.
  } catch (const Error& e) {
    if (e.code() != "no_element") throw;
  }
  auto self = guard.lock();
  if (!self) throw notAvailable(projectId);
  if (self->reconcileWorkspaceAccount() != account) {
    throw PlatformStateError(std::string(kAccountChangedMessage));
  }
  known = self->recordedOrganization(projectId);
  if (!known) throw notAvailable(projectId);
  co_return *known;
}

QCoro::Task<std::string> RivuFoundationWorkspaceGateway::firstOrganizationId(
    std::shared_ptr<RivuFoundationGatewayImpl> foundation) {
  const Stream<std::vector<RivuOrganizationAccess>> organizations =
      foundation->observeAccessibleOrganizations();
  auto nonEmpty = [](const std::vector<RivuOrganizationAccess>& list) { return !list.empty(); };
  QCoro::Task<std::vector<RivuOrganizationAccess>> waiting =
      organizations.firstWhere(std::move(nonEmpty));
  const std::vector<RivuOrganizationAccess> list = co_await std::move(waiting);
  const std::string account = foundation->currentAccountId();
  const auto personal =
      std::find_if(list.begin(), list.end(), [&account](const RivuOrganizationAccess& access) {
        return access.organization.personalForAccountId == account;
      });
  std::string organizationId = (personal != list.end() ? *personal : list.front()).organization.id;
  co_return organizationId;
}

QCoro::Task<std::string> RivuFoundationWorkspaceGateway::defaultOrganizationId() {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  co_return co_await firstOrganizationId(std::move(foundation));
}

QCoro::Task<std::string> RivuFoundationWorkspaceGateway::primaryOrganizationId() {
  const auto guard = weakGuard(this);
  const std::string account = reconcileWorkspaceAccount();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  std::string organizationId = co_await firstOrganizationId(std::move(foundation));
  auto self = guard.lock();
  if (!self || self->reconcileWorkspaceAccount() != account) {
    throw PlatformStateError(std::string(kAccountChangedMessage));
  }
  co_return organizationId;
}

std::optional<std::string> RivuFoundationWorkspaceGateway::recordedOrganization(
    const std::string& projectId) const {
  const auto it = m_state.projectOrganizations.find(projectId);
  if (it == m_state.projectOrganizations.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> RivuFoundationWorkspaceGateway::projectIdByTicketId() {
  reconcileWorkspaceAccount();
  return m_state.ticketProjects;
}

// ---- Screen conversation identifiers

std::optional<std::string> RivuFoundationWorkspaceGateway::ticketIdOf(
    std::string_view conversationId) {
  const std::string trimmed = text::trim(conversationId);
  if (!startsWith(trimmed, "ticket::")) return std::nullopt;
  const std::vector<std::string> parts = partsOf(trimmed);
  if (parts.size() != 3 || text::isBlank(parts[2])) return std::nullopt;
  return parts[2];
}

std::optional<std::string> RivuFoundationWorkspaceGateway::sketchIdOf(
    std::string_view conversationId) {
  const std::vector<std::string> parts = partsOf(text::trim(conversationId));
  if (parts.size() != 3 || parts[0] != "sketch" || parts[2].empty()) return std::nullopt;
  return parts[2];
}

bool RivuFoundationWorkspaceGateway::isGalleryConversation(std::string_view conversationId) {
  if (conversationId == "sketches") return true;
  return partsOf(conversationId).size() == 3 && startsWith(conversationId, "sketches::") &&
         endsWith(conversationId, "::gallery");
}

std::string RivuFoundationWorkspaceGateway::transportConversationIdOf(
    std::string_view conversationId) {
  if (isGalleryConversation(conversationId)) return "sketches";
  if (const std::optional<std::string> sketchId = sketchIdOf(conversationId)) {
    return "sketch-" + *sketchId;
  }
  return "project";
}

std::string RivuFoundationWorkspaceGateway::feedScopeOf(std::string_view conversationId) {
  if (const std::optional<std::string> ticketId = ticketIdOf(conversationId)) {
    return "ticket-" + *ticketId;
  }
  return transportConversationIdOf(conversationId);
}

std::string RivuFoundationWorkspaceGateway::projectIdForConversation(std::string conversationId) {
  const std::string trimmed = text::trim(conversationId);
  reconcileWorkspaceAccount();
  if (startsWith(trimmed, "ticket::") || startsWith(trimmed, "sketch::") ||
      startsWith(trimmed, "sketches::")) {
    const std::vector<std::string> parts = partsOf(trimmed);
    if (parts.size() == 3 && !text::isBlank(parts[1]) && !text::isBlank(parts[2])) {
      return parts[1];
    }
  }
  constexpr std::string_view kProjectPrefix = "project-";
  if (startsWith(trimmed, kProjectPrefix)) return trimmed.substr(kProjectPrefix.size());
  constexpr std::string_view kTicketPrefix = "ticket-";
  if (startsWith(trimmed, kTicketPrefix)) {
    for (const std::string_view ending : kRoleEndings) {
      if (trimmed.size() < kTicketPrefix.size() + ending.size() || !endsWith(trimmed, ending)) {
        continue;
      }
      const std::string ticketId = trimmed.substr(
          kTicketPrefix.size(), trimmed.size() - kTicketPrefix.size() - ending.size());
      if (const auto it = m_state.ticketProjects.find(ticketId);
          it != m_state.ticketProjects.end()) {
        return it->second;
      }
      if (m_state.targetedProjectId) return *m_state.targetedProjectId;
      break;
    }
  }
  if (m_state.projects.contains(trimmed)) return trimmed;
  if (m_state.projects.size() == 1) return m_state.projects.begin()->first;
  throw PlatformStateError("Conversation " + conversationId + " has no project identity.");
}

std::optional<std::string> RivuFoundationWorkspaceGateway::ticketIdForConversation(
    std::string conversationId) {
  return ticketIdOf(conversationId);
}

std::optional<std::string> RivuFoundationWorkspaceGateway::sketchIdForConversation(
    std::string conversationId) {
  return sketchIdOf(conversationId);
}

std::string RivuFoundationWorkspaceGateway::transportConversationId(std::string conversationId) {
  return transportConversationIdOf(conversationId);
}

std::string RivuFoundationWorkspaceGateway::feedScopeForConversation(std::string conversationId) {
  return feedScopeOf(conversationId);
}

// ---- Local host hooks

void RivuFoundationWorkspaceGateway::connectLocalConversationIngress(
    RivuLocalConversationHooks hooks) {
  m_localHooks = std::move(hooks);
}

void RivuFoundationWorkspaceGateway::notifyConversationCleared(std::string conversationId) {
  if (m_localHooks.conversationCleared) m_localHooks.conversationCleared(std::move(conversationId));
}

void RivuFoundationWorkspaceGateway::setLocalRepositoryAttachmentChanged(
    RivuRepositoryAttachmentChanged hook) {
  m_repositoryAttachmentChanged = std::move(hook);
}

void RivuFoundationWorkspaceGateway::notifyLocalRepositoryAttachmentChanged(
    std::string organizationId, std::string repositoryId) {
  if (m_repositoryAttachmentChanged) {
    m_repositoryAttachmentChanged(std::move(organizationId), std::move(repositoryId));
  }
}

// ---- Seams for the families beside the gateway

RivuProjectOrganizationResolver RivuFoundationWorkspaceGateway::projectOrganizationResolver() {
  return [weak = weak_from_this()](std::string projectId) -> QCoro::Task<std::string> {
    std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
    if (!self || self->isDisposed()) {
      throw Error("cancelled", "The workspace gateway was closed.");
    }
    return self->organizationIdForProject(std::move(projectId));
  };
}

void RivuFoundationWorkspaceGateway::addAccountStateReset(std::function<void()> reset) {
  m_accountStateResets.push_back(std::move(reset));
}

}  // namespace trevix
