#include "preview/launch/preview_launch_service_impl.h"

#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "shell/adapters/preview_launch_adapter.h"

#include <utility>
#include <vector>

namespace trevix {

PreviewLaunchServiceImpl::PreviewLaunchServiceImpl(Services services)
    : m_services(std::move(services)) {}

PreviewLaunchServiceImpl::~PreviewLaunchServiceImpl() = default;

Stream<std::string> PreviewLaunchServiceImpl::observeOpening(const std::string& projectId) {
  auto found = m_openings.find(projectId);
  if (found == m_openings.end()) {
    found = m_openings.emplace(projectId, StreamController<std::string>(StreamKind::Broadcast))
                .first;
  }
  return found->second.stream();
}

void PreviewLaunchServiceImpl::reportOpening(const std::string& projectId, std::string phase) {
  const auto found = m_openings.find(projectId);
  if (found == m_openings.end() || found->second.isClosed()) return;
  found->second.add(std::move(phase));
}

void PreviewLaunchServiceImpl::reportStartupPhase(const std::string& projectId,
                                                  RivuPreviewStartupPhase phase) {
  reportOpening(projectId, phase == RivuPreviewStartupPhase::ready
                               ? std::string("loadingPage")
                               : std::string(enumName(phase)));
}

QCoro::Task<void> PreviewLaunchServiceImpl::reportProjectPreviewLaunchIssue(
    PreviewLaunchIssue issue, RivuFoundationProject project) {
  co_await reportProjectPreviewLaunchFailure(PreviewLaunchFailure{.issue = issue},
                                             std::move(project));
}

QCoro::Task<void> PreviewLaunchServiceImpl::reportProjectPreviewLaunchFailure(
    PreviewLaunchFailure failure, RivuFoundationProject project) {
  if (failure.issue == PreviewLaunchIssue::hostUnavailable) co_return;
  const std::optional<RivuHostLaunchIdentity> identity =
      m_services.adapter ? m_services.adapter->identity() : std::nullopt;
  if (!identity || !m_services.conversations) co_return;
  // What the calls below need, copied: the service may close while they run.
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  const std::shared_ptr<DebugLog> log = m_services.log;
  const std::optional<std::string> revision = text::firstNonBlank({project.defaultBranchRevision});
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
    throw;
  }
}

QCoro::Task<void> PreviewLaunchServiceImpl::close() {
  std::map<std::string, StreamController<std::string>> openings = std::move(m_openings);
  m_openings.clear();
  for (auto& [projectId, opening] : openings) opening.close();
  co_return;
}

}  // namespace trevix
