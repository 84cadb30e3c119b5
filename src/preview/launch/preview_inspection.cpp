/*
 * Answers two developer inspection commands for one account. The closures from handlers() hold the
 * object weakly and turn a missing one into a state error. Opening a Preview first checks the
 * selection and the launch service, then looks up the foundation project and opens it through that
 * service while a shared list collects the startup phases. A failure after those checks is
 * classified by PreviewLaunchIssueResolver, reported through the same service when it qualifies,
 * and returned in the answer instead of thrown.
 */
#include "preview/launch/preview_inspection.h"

#include "base/async/launch.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_live_preview_request.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/launch/preview_launch_issue_resolver.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "shell/inspection/preview_inspection_adapter.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

namespace {

// Takes the list's shared pointer by value, so the coroutine frame owns a reference while it
// writes.
QCoro::Task<void> notePhase(std::shared_ptr<std::vector<std::string>> phases,
                            RivuPreviewStartupPhase phase) {
  phases->push_back(std::string(enumName(phase)));
  co_return;
}

Value phaseList(const std::vector<std::string>& phases) {
  Value list = Value::array();
  for (const std::string& phase : phases) list.push_back(phase);
  return list;
}

}  // namespace

PreviewInspection::PreviewInspection(std::shared_ptr<PreviewInspectionAccess> access,
                                     std::function<QCoro::Task<void>()> showHint)
    : m_access(std::move(access)), m_showHint(std::move(showHint)) {}

InspectionCommands PreviewInspection::handlers() {
  const std::weak_ptr<PreviewInspection> weak = weak_from_this();
  const auto gone = [] { return PreviewStateError("The account's preview inspection is gone."); };
  InspectionCommands commands;
  commands.emplace_back("openSelectedProjectPreview",
                        [weak, gone](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                          // The captures live in the closure, not in the coroutine frame, so they
                          // are read only before the co_await. QCoro tasks start when called, so
                          // openSelectedProjectPreview has taken its own shared_from_this before
                          // the lock here is released.
                          std::optional<QCoro::Task<Value>> opening;
                          if (const auto self = weak.lock())
                            opening.emplace(self->openSelectedProjectPreview());
                          if (!opening) throw gone();
                          co_return co_await std::move(*opening);
                        });
  commands.emplace_back("previewHint",
                        [weak, gone](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                          std::optional<QCoro::Task<Value>> hint;
                          // previewHint takes no reference to its object; it need not, because it
                          // runs to its end without suspending while the lock is still held.
                          if (const auto self = weak.lock()) hint.emplace(self->previewHint());
                          if (!hint) throw gone();
                          co_return co_await std::move(*hint);
                        });
  return commands;
}

QCoro::Task<Value> PreviewInspection::openSelectedProjectPreview() {
  const auto self = shared_from_this();
  const std::shared_ptr<PreviewInspectionAccess> access = m_access;
  const std::string projectId = text::trim(access->projectId());
  const std::string conversationId = access->conversationId();
  const std::optional<RivuProject> selected = access->project();
  // The trimmed id must match the selected project: " p1 " matches a project with id "p1", while a
  // blank id or a selection that has moved on is refused.
  if (projectId.empty() || !selected || selected->id != projectId)
    throw PreviewStateError("Select exactly one project before opening Preview.");
  // The cast gives null both without a launch service and for another implementation of it; either
  // ends in the state error below.
  const auto launches =
      std::dynamic_pointer_cast<PreviewLaunchServiceImpl>(access->previewLaunch());
  const std::optional<RivuRepository> repository = access->setupRepository();
  const std::optional<RivuProject> setup = access->setupProject();
  if (!launches || !repository || !setup)
    throw PreviewStateError("The selected project has no local Open Preview action.");

  const auto phases = std::make_shared<std::vector<std::string>>();
  std::optional<RivuFoundationProject> project;
  // C++ allows no co_await inside a catch handler, so the exception is stored here and the report
  // is awaited after the block.
  std::exception_ptr failed;
  try {
    project = co_await launches->foundationProject(repository->organizationId, setup->id);
    co_await launches->openProjectPreview(
        *project, repository,
        [phases](RivuPreviewStartupPhase phase) { return notePhase(phases, phase); }, true);
  } catch (...) {
    failed = std::current_exception();
  }
  Value answer = Value::object();
  answer["status"] = failed ? "failed" : "opened";
  answer["projectId"] = projectId;
  answer["conversationId"] = conversationId;
  answer["phases"] = phaseList(*phases);
  if (!failed) {
    answer["issue"] = nullptr;
    answer["failureRivu"] = nullptr;
    answer["reportingAttempted"] = false;
    answer["reported"] = false;
    co_return answer;
  }
  const PreviewLaunchFailure failure = PreviewLaunchIssueResolver::failure(failed);
  const bool attempted = failure.issue != PreviewLaunchIssue::hostUnavailable;
  bool reported = false;
  // A lookup that threw leaves no project to report for, so the answer then says reported is
  // false.
  if (attempted && project) {
    try {
      co_await launches->reportProjectPreviewLaunchFailure(failure, *project);
      reported = true;
    } catch (...) {
      // Only an answer: the launch service has logged it.
    }
  }
  answer["issue"] = std::string(enumName(failure.issue));
  answer["failureRivu"] = failure.failureCode ? Value(*failure.failureCode) : Value(nullptr);
  answer["reportingAttempted"] = attempted;
  answer["reported"] = reported;
  co_return answer;
}

QCoro::Task<Value> PreviewInspection::previewHint() {
  if (m_showHint) launch(m_showHint(), "show the Preview reminder");
  co_return Value{{"status", "shown"}};
}

}  // namespace trevix
