#pragma once

// The chat header's decisions for one build: which leading control, which title and which trailing
// actions the place and the width allow, and the gaps between them. The header's view lays out
// what this decides.

#include "models/rivu_job.h"
#include "shell/navigation/workspace_enums.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

enum class ChatSaveStatus { saved, saving, failed };

// Where the header stands and what it could show there.
struct ChatHeaderPlace {
  double width = 0;
  bool desktopLayout = false;
  // Inside a workspace scaffold, and that scaffold's layout is wide.
  bool insideWorkspace = false;
  bool workspaceWide = false;
  // The left pane is docked, or could be docked again at this width.
  bool leftPaneDockable = false;
  bool leftPaneClosed = false;
  bool leftPaneDocked = false;
  bool rightPaneClosed = false;
  bool rightPaneDocked = false;
  bool workFlag = false;
  bool hasCurrentTicket = false;
  bool hasPreviewResource = false;
  bool hasSketchTitle = false;
  // The sketch editor's title field exists (the editor, not the gallery).
  bool hasSketchTitleField = false;
  bool projectSelected = false;
  bool mainChatSelected = false;
  bool notMobilePlatform = true;
  bool synchronizing = false;
  bool hasMessages = false;
  SyncStatus syncStatus = SyncStatus::connecting;
  bool hasConversationLoadError = false;
  std::optional<ChatSaveStatus> saveStatus{};
  bool hasArchiveToggle = false;
  bool ticketProviderChanging = false;
  // The selected project's active job for the current ticket, when the work flag is set.
  std::optional<RivuJobStatus> activeTicketJobStatus{};
};

struct ChatHeaderLayout {
  enum class Leading { sketchBack, back, projectMark, leftPaneControl };
  enum class Title { none, sketchText, sketchField, previewResource, ticket, project };
  enum class SyncBadge { none, syncing, offline };

  bool compact = false;
  bool narrow = false;
  double trailingGap = 6;
  bool showLeftPaneControl = false;
  bool projectChat = false;

  // Leading: an optional desktop left pane control, one main control, an optional project mark.
  bool leadingPaneControl = false;
  Leading leading = Leading::projectMark;
  std::string leadingKey;
  bool leadingGap = true;
  bool trailingProjectMark = false;
  Title title = Title::project;

  SyncBadge syncBadge = SyncBadge::none;
  std::string syncKey;
  bool saveStatus = false;
  bool archive = false;
  bool theme = false;
  bool clear = false;
  bool projectSettings = false;
  bool ticketSettings = false;
  bool ticketSettingsBusy = false;
  bool resume = false;
  bool cancel = false;
  bool rightPane = false;
  // Desktop style with "show right pane"; else phone style with "open project".
  bool rightPaneDesktopStyle = false;

  static constexpr double kHeight = 64;
  static constexpr double kCompactWidth = 230;
  static constexpr double kNarrowWidth = 480;
  static constexpr double kPhoneSettingsWidth = 460;

  static ChatHeaderLayout decide(const ChatHeaderPlace& place);
  // The keys of the trailing actions in order, as the view shows them.
  std::vector<std::string> trailingKeys() const;
};

}  // namespace trevix
