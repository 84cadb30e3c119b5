/*
 * Checks the chat header's layout decision and its ticket labels as plain functions of their
 * input, with no widget built. A place value holding width, pane state, selection and sync state
 * goes into ChatHeaderLayout::decide, and the returned layout is compared with literal keys, gaps
 * and enum values. Two builders supply base places, and the tests flip single flags on copies of
 * them, so a row differs from its neighbours by little more than the rule it checks. The width
 * rows sit in pairs on both sides of a limit, which pins the exact pixel where a control appears.
 */
#include "chat/header/chat_header_rules.h"

#include "chat/header/chat_identity_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using Keys = std::vector<std::string>;

// The desktop flag drives the layout and left pane fields together, so a phone place has its left
// pane closed and undocked. Synchronizing starts out true, which is why rows built from this show
// the connecting badge unless a test clears it or another rule hides the badge.
ChatHeaderPlace mainChat(double width, bool desktop) {
  return ChatHeaderPlace{.width = width,
                         .desktopLayout = desktop,
                         .insideWorkspace = desktop,
                         .workspaceWide = desktop,
                         .leftPaneDockable = desktop,
                         .leftPaneClosed = !desktop,
                         .leftPaneDocked = desktop,
                         .rightPaneClosed = true,
                         .projectSelected = true,
                         .mainChatSelected = true,
                         .notMobilePlatform = true,
                         .synchronizing = true};
}

// Builds on the phone form of the main chat, then clears mainChatSelected so that the place
// describes a ticket and not both at once. Synchronizing stays true, yet the ticket rows expect no
// sync badge.
ChatHeaderPlace ticketWork(double width, RivuJobStatus status, bool changing = false) {
  ChatHeaderPlace place = mainChat(width, false);
  place.workFlag = true;
  place.hasCurrentTicket = true;
  place.mainChatSelected = false;
  place.notMobilePlatform = false;
  place.activeTicketJobStatus = status;
  place.ticketProviderChanging = changing;
  return place;
}

TEST(ChatHeaderRulesTest, TrailingActionsByWidthAndPlace) {
  ChatHeaderPlace offline = mainChat(900, true);
  // Synchronizing has to be cleared here, because the base place would otherwise describe a
  // connecting header. The load error is set as well, and the expected badge is still the offline
  // one.
  offline.synchronizing = false;
  offline.syncStatus = SyncStatus::offline;
  offline.hasConversationLoadError = true;
  ChatHeaderPlace rightDocked = mainChat(900, true);
  rightDocked.rightPaneDocked = true;
  // Docked and closed are separate fields, so both must change to describe an open, docked right
  // pane. The open-right action then disappears from the expected keys.
  rightDocked.rightPaneClosed = false;
  ChatHeaderPlace gallery = mainChat(900, true);
  gallery.hasSketchTitle = true;
  gallery.hasArchiveToggle = true;
  gallery.synchronizing = false;
  ChatHeaderPlace preview = mainChat(900, true);
  preview.hasPreviewResource = true;
  preview.synchronizing = false;

  struct Case {
    const char* name;
    ChatHeaderPlace place;
    Keys keys;
  };
  // The keys are compared as whole vectors, so order counts as much as presence. The sync badge
  // needs a width of 480 and project settings need 460: at 479 the settings are there without the
  // badge, at 459 both are gone. For tickets, paused offers resume and cancel, working offers
  // cancel alone, and a provider change withdraws both and leaves the details action.
  const std::vector<Case> cases = {
      {"phone 479: no sync badge, settings",
       mainChat(479, false),
       {"trevix-code-chat-theme", "trevix-code-clear-manager-chat",
        "trevix-code-chat-project-settings", "trevix-code-open-right"}},
      {"phone 480: sync badge",
       mainChat(480, false),
       {"trevix-code-sync-connecting", "trevix-code-chat-theme", "trevix-code-clear-manager-chat",
        "trevix-code-chat-project-settings", "trevix-code-open-right"}},
      {"phone 459: no project settings",
       mainChat(459, false),
       {"trevix-code-chat-theme", "trevix-code-clear-manager-chat", "trevix-code-open-right"}},
      {"phone 460: project settings",
       mainChat(460, false),
       {"trevix-code-chat-theme", "trevix-code-clear-manager-chat",
        "trevix-code-chat-project-settings", "trevix-code-open-right"}},
      {"desktop offline",
       offline,
       {"trevix-code-sync-offline", "trevix-code-chat-theme", "trevix-code-clear-manager-chat",
        "trevix-code-chat-project-settings", "trevix-code-open-right"}},
      {"desktop right pane docked",
       rightDocked,
       {"trevix-code-sync-connecting", "trevix-code-chat-theme", "trevix-code-clear-manager-chat"}},
      {"sketch gallery",
       gallery,
       {"trevix-code-sketches-archive", "trevix-code-chat-theme", "trevix-code-open-right"}},
      {"preview resource", preview, {"trevix-code-open-right"}},
      {"paused ticket on a phone",
       ticketWork(600, RivuJobStatus::paused),
       {"trevix-code-chat-ticket-details", "trevix-code-chat-resume-ticket",
        "trevix-code-chat-cancel-ticket"}},
      {"working ticket",
       ticketWork(600, RivuJobStatus::working),
       {"trevix-code-chat-ticket-details", "trevix-code-chat-cancel-ticket"}},
      {"provider changing",
       ticketWork(600, RivuJobStatus::paused, true),
       {"trevix-code-chat-ticket-details"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatHeaderLayout::decide(c.place).trailingKeys(), c.keys);
  }
  // The hidden resume and cancel actions go together with a busy mark on the ticket settings,
  // which the key list can't show.
  EXPECT_TRUE(
      ChatHeaderLayout::decide(ticketWork(600, RivuJobStatus::paused, true)).ticketSettingsBusy);
}

TEST(ChatHeaderRulesTest, LeadingControlsAndGaps) {
  struct Case {
    const char* name;
    ChatHeaderPlace place;
    bool compact;
    double gap;
    ChatHeaderLayout::Leading leading;
    std::string key;
    bool paneControl;
    bool trailingMark;
    ChatHeaderLayout::Title title;
  };
  // Only the pane state differs from the docked desktop row, and it turns on the pane control
  // beside the project mark while the leading choice stays the same.
  ChatHeaderPlace undocked = mainChat(900, true);
  undocked.leftPaneDocked = false;
  undocked.leftPaneClosed = true;
  ChatHeaderPlace editor = mainChat(900, true);
  editor.hasSketchTitle = true;
  editor.hasSketchTitleField = true;
  ChatHeaderPlace preview = mainChat(900, true);
  preview.hasPreviewResource = true;
  // The main chat is still marked as selected here, so this row shows that a current ticket takes
  // over both the back control and the title. With the work flag set as well, as in the last row,
  // the back key changes to the work one.
  ChatHeaderPlace ticket = mainChat(900, true);
  ticket.hasCurrentTicket = true;
  using L = ChatHeaderLayout::Leading;
  using T = ChatHeaderLayout::Title;
  // Compact ends between 229 and 230: at 230 the project title and the trailing project mark
  // appear. The trailing gap is 4 on those narrow rows and 6 from the 500 row up, including the
  // phone-layout ticket, so it doesn't follow the desktop flag.
  const std::vector<Case> cases = {
      {"229 compact", mainChat(229, false), true, 4, L::leftPaneControl, "trevix-code-open-left",
       false, false, T::none},
      {"230 phone", mainChat(230, false), false, 4, L::leftPaneControl, "trevix-code-open-left",
       false, true, T::project},
      {"desktop docked", mainChat(900, true), false, 6, L::projectMark, "", false, false,
       T::project},
      {"desktop undocked", undocked, false, 6, L::projectMark, "", true, false, T::project},
      {"sketch editor", editor, false, 6, L::sketchBack, "trevix-code-design-editor-back", false,
       false, T::sketchField},
      {"preview", preview, false, 6, L::back, "trevix-code-resource-back", false, false,
       T::previewResource},
      {"ticket", ticket, false, 6, L::back, "trevix-code-ticket-back", false, false, T::ticket},
      {"work", ticketWork(500, RivuJobStatus::working), false, 6, L::back, "trevix-code-work-back",
       false, false, T::ticket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatHeaderLayout layout = ChatHeaderLayout::decide(c.place);
    EXPECT_EQ(layout.compact, c.compact);
    // The leading gap has no column of its own because it is the exact opposite of compact: absent
    // at 229, present at 230.
    EXPECT_EQ(layout.leadingGap, !c.compact);
    EXPECT_EQ(layout.trailingGap, c.gap);
    EXPECT_EQ(layout.leading, c.leading);
    EXPECT_EQ(layout.leadingKey, c.key);
    EXPECT_EQ(layout.leadingPaneControl, c.paneControl);
    EXPECT_EQ(layout.trailingProjectMark, c.trailingMark);
    EXPECT_EQ(layout.title, c.title);
  }
}

// The prefix is trimmed and upper-cased before the number is added, so " abc " and 42 give
// "ABC-42". A prefix of blanks counts as none and falls back to RIVU, as does a ticket without a
// project.
TEST(ChatHeaderRulesTest, TicketLabelsUseTheProjectPrefix) {
  const RivuTicket ticket{.id = "t", .number = 42};
  EXPECT_EQ(ChatIdentityText::ticket(RivuProject{.id = "p", .ticketPrefix = " abc "}, ticket),
            "ABC-42");
  EXPECT_EQ(ChatIdentityText::ticket(RivuProject{.id = "p", .ticketPrefix = "  "}, ticket),
            "RIVU-42");
  EXPECT_EQ(ChatIdentityText::ticket(std::nullopt, ticket), "RIVU-42");
}

}  // namespace
}  // namespace trevix
