/*
 * Decides from one snapshot of the place what the chat header shows, without keeping state between
 * calls. The width and pane flags come first because the later choices build on them: the leading
 * control, the title, the sync badge and then the trailing actions. trailingKeys reads the
 * finished layout and lists the keys of the actions that were switched on.
 */
#include "chat/header/chat_header_rules.h"

#include "base/enum_names.h"

namespace trevix {

ChatHeaderLayout ChatHeaderLayout::decide(const ChatHeaderPlace& place) {
  ChatHeaderLayout layout;
  // Both limits are exclusive: 230 is not compact and 480 is not narrow. A compact header is
  // narrow as well, so it also loses the sync badge.
  layout.compact = place.width < kCompactWidth;
  layout.narrow = place.width < kNarrowWidth;
  layout.trailingGap = layout.narrow ? 4 : 6;
  const bool desktopInWorkspace = place.desktopLayout && place.insideWorkspace;
  layout.showLeftPaneControl = desktopInWorkspace && place.workspaceWide && place.leftPaneDockable;
  const bool elsewhere = place.hasCurrentTicket || place.hasPreviewResource;
  // True only for a selected project's plain chat; the clear and project settings actions below
  // depend on it.
  layout.projectChat =
      !place.workFlag && !elsewhere && !place.hasSketchTitle && place.projectSelected;

  layout.leadingPaneControl =
      layout.showLeftPaneControl && !place.leftPaneDocked && !place.hasSketchTitle;
  // The order is the priority: a sketch title beats a ticket or resource, and the pane cases apply
  // only when none of these is present.
  if (place.hasSketchTitle) {
    layout.leading = Leading::sketchBack;
    layout.leadingKey =
        place.hasSketchTitleField ? "trevix-code-design-editor-back" : "trevix-code-sketches-back";
  } else if (elsewhere) {
    layout.leading = Leading::back;
    // The work flag names the key first. With both a ticket and a resource open, the resource key
    // is used, matching the title chosen below.
    layout.leadingKey = place.workFlag              ? "trevix-code-work-back"
                        : !place.hasPreviewResource ? "trevix-code-ticket-back"
                                                    : "trevix-code-resource-back";
  } else if (!place.leftPaneClosed || layout.showLeftPaneControl) {
    // leadingKey stays empty here, as the project mark has no key of its own.
    layout.leading = Leading::projectMark;
  } else {
    layout.leading = Leading::leftPaneControl;
    layout.leadingKey = "trevix-code-open-left";
  }
  layout.leadingGap = !layout.compact;
  // Holds just when the main leading control is the button for the left pane and the header is not
  // compact: the mark then moves behind that button.
  layout.trailingProjectMark = place.leftPaneClosed && !layout.showLeftPaneControl &&
                               !layout.compact && !place.hasSketchTitle && !elsewhere;

  if (layout.compact) {
    layout.title = Title::none;
  } else if (place.hasSketchTitle) {
    layout.title = place.hasSketchTitleField ? Title::sketchField : Title::sketchText;
  } else if (place.hasPreviewResource) {
    layout.title = Title::previewResource;
  } else if (place.hasCurrentTicket) {
    layout.title = Title::ticket;
  } else {
    layout.title = Title::project;
  }

  const bool offlineWithError =
      place.syncStatus == SyncStatus::offline && place.hasConversationLoadError;
  // While synchronizing, the badge shows only if there are no messages and no ticket. Being
  // offline with a load error shows it even over existing messages. A narrow header has no badge
  // in either case.
  if (!layout.narrow && ((place.synchronizing && !place.hasMessages && !place.hasCurrentTicket) ||
                         offlineWithError)) {
    layout.syncBadge =
        place.syncStatus == SyncStatus::offline ? SyncBadge::offline : SyncBadge::syncing;
    // Built from the status itself, so it can be more specific than the badge, which shows every
    // status but offline as syncing.
    layout.syncKey = "trevix-code-sync-" + std::string(enumName(place.syncStatus));
  }
  layout.saveStatus = place.saveStatus.has_value();
  layout.archive = place.hasArchiveToggle;
  // Off mobile platforms the first alternative is enough. On a mobile platform the action needs
  // the phone layout, and then either no ticket and no sketch, or the sketch editor with a project
  // selected.
  layout.theme = !place.workFlag && !place.hasPreviewResource &&
                 (place.notMobilePlatform ||
                  (!place.desktopLayout && !place.hasCurrentTicket && !place.hasSketchTitle) ||
                  (place.projectSelected && !place.desktopLayout && place.hasSketchTitleField));
  layout.clear = layout.projectChat && place.mainChatSelected;
  // In the phone layout the width decides: 459 has no settings action, 460 has one. In the desktop
  // layout the action is there only while the right pane is not docked.
  layout.projectSettings =
      layout.projectChat && ((!place.desktopLayout && place.width >= kPhoneSettingsWidth) ||
                             (place.desktopLayout && !place.rightPaneDocked));
  layout.ticketSettings = place.hasCurrentTicket;
  layout.ticketSettingsBusy = place.hasCurrentTicket && place.ticketProviderChanging;
  // A provider change hides both job actions. Otherwise any active status allows cancel, and
  // paused or needsHuman adds resume beside it.
  const bool jobActions = !place.ticketProviderChanging && place.activeTicketJobStatus.has_value();
  layout.resume = jobActions && (*place.activeTicketJobStatus == RivuJobStatus::paused ||
                                 *place.activeTicketJobStatus == RivuJobStatus::needsHuman);
  layout.cancel = jobActions;
  // The work flag hides this control unless the header is in the desktop layout inside a
  // workspace.
  layout.rightPane = place.rightPaneClosed && (!place.workFlag || desktopInWorkspace);
  layout.rightPaneDesktopStyle = desktopInWorkspace;
  return layout;
}

// The order of these checks is the order of the result. ticketSettingsBusy adds no key, since it
// only qualifies the ticket settings action.
std::vector<std::string> ChatHeaderLayout::trailingKeys() const {
  std::vector<std::string> keys;
  if (syncBadge != SyncBadge::none) keys.push_back(syncKey);
  if (saveStatus) keys.emplace_back("trevix-code-sketch-save-status");
  if (archive) keys.emplace_back("trevix-code-sketches-archive");
  if (theme) keys.emplace_back("trevix-code-chat-theme");
  if (clear) keys.emplace_back("trevix-code-clear-manager-chat");
  if (projectSettings) keys.emplace_back("trevix-code-chat-project-settings");
  if (ticketSettings) keys.emplace_back("trevix-code-chat-ticket-details");
  if (resume) keys.emplace_back("trevix-code-chat-resume-ticket");
  if (cancel) keys.emplace_back("trevix-code-chat-cancel-ticket");
  if (rightPane) keys.emplace_back("trevix-code-open-right");
  return keys;
}

}  // namespace trevix
