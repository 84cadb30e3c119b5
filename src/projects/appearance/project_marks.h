#pragma once

// What a project's marks show: the activity mark of a row (in a fixed precedence), whether the
// thinking indicator shows, the view keys and the marks' fixed colours and sizes.

#include "models/rivu_conversation.h"
#include "models/rivu_project.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class ProjectActivityMarkKind { working, queued, complete, blocked, failed, none };

template <>
struct EnumNames<ProjectActivityMarkKind> {
  static constexpr std::string_view type = "ProjectActivityMarkKind";
  static constexpr std::array<std::string_view, 6> names = {"working", "queued", "complete",
                                                            "blocked", "failed", "none"};
};

struct ProjectMarks {
  static constexpr std::uint32_t kCompleteColor = 0xFF2BBF8A;
  static constexpr std::uint32_t kFailedColor = 0xFFE05656;
  static constexpr std::uint32_t kPlaceholderColor = 0xFFFFB84D;
  static constexpr int kSpinnerPeriodMilliseconds = 1100;
  static constexpr double kSpinnerSize = 24;
  static constexpr double kSpinnerDot = 6;
  static constexpr double kQueuedIconSize = 22;
  static constexpr double kCompleteIconSize = 21;
  static constexpr double kStateIconSize = 20;
  static constexpr double kIndicatorDot = 6;
  // The row's mark and the chat header's.
  static constexpr double kRowTile = 34;
  static constexpr double kRowGlyph = 18;
  static constexpr double kHeaderTile = 42;
  static constexpr double kHeaderGlyph = 22;
  static constexpr double kPlaceholderRadius = 14;

  // Working, then queued, then an unseen completion, then blocked, then failed.
  static ProjectActivityMarkKind activityMark(std::optional<RivuProjectActivityState> state,
                                              const RivuProject& project);
  // The thinking indicator shows while the agent thinks or types.
  static bool showsIndicator(RivuConversationActivity activity);
  // "trevix-code-project-<id>-working" and the like; "" for a mark without a key.
  static std::string activityMarkKey(ProjectActivityMarkKind kind, std::string_view projectId);
  static std::string indicatorKey(RivuConversationActivity activity, std::string_view projectId);
};

}  // namespace trevix
