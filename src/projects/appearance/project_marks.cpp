/*
 * Turns the states of a project and of its conversation into what a view shows. activityMark picks
 * one kind and activityMarkKey names its view; indicatorKey names the indicator, with
 * showsIndicator as its gate. No state is kept between calls.
 */
#include "projects/appearance/project_marks.h"

namespace trevix {

ProjectActivityMarkKind ProjectMarks::activityMark(std::optional<RivuProjectActivityState> state,
                                                   const RivuProject& project) {
  if (state == RivuProjectActivityState::working) return ProjectActivityMarkKind::working;
  if (state == RivuProjectActivityState::queued) return ProjectActivityMarkKind::queued;
  // An unseen completion outranks blocked and failed but not work in progress: a failed project
  // with one shows complete, a queued one still shows queued. A missing state equals none of the
  // enum values, so only a completion gives it a mark.
  if (project.hasUnseenCompletion()) return ProjectActivityMarkKind::complete;
  if (state == RivuProjectActivityState::blocked) return ProjectActivityMarkKind::blocked;
  if (state == RivuProjectActivityState::failed) return ProjectActivityMarkKind::failed;
  return ProjectActivityMarkKind::none;
}

bool ProjectMarks::showsIndicator(RivuConversationActivity activity) {
  return activity == RivuConversationActivity::thinking ||
         activity == RivuConversationActivity::typing;
}

std::string ProjectMarks::activityMarkKey(ProjectActivityMarkKind kind,
                                          std::string_view projectId) {
  switch (kind) {
    case ProjectActivityMarkKind::working:
      return "trevix-code-project-" + std::string(projectId) + "-working";
    case ProjectActivityMarkKind::queued:
      return "trevix-code-project-" + std::string(projectId) + "-queued";
    case ProjectActivityMarkKind::complete:
      // The one key without the project id, so projects that show this mark share it.
      return "trevix-code-project-complete";
    case ProjectActivityMarkKind::blocked:
    case ProjectActivityMarkKind::failed:
    case ProjectActivityMarkKind::none:
      break;
  }
  return {};
}

std::string ProjectMarks::indicatorKey(RivuConversationActivity activity,
                                       std::string_view projectId) {
  if (!showsIndicator(activity)) return {};
  return "trevix-code-project-" + std::string(projectId) + "-" +
         std::string(enumName(activity));
}

}  // namespace trevix
