/*
 * Checks the layout decisions of the chat screen as plain values: insets, fades and paddings for a
 * given window, what fills the pane, and whether a host counts as ready. Each test starts from
 * inputs with a project and a selected conversation, changes a few fields and compares the result,
 * so no window is needed. Width matters throughout, because 759 gives the narrow form and 760 the
 * wide one.
 */
#include "chat/screen/chat_screen_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace trevix {
namespace {

ChatScreenInputs withConversation(double width) {
  return ChatScreenInputs{.windowWidth = width,
                          .hasProject = true,
                          .hasSelectedProjectId = true,
                          .hasSelectedConversationId = true,
                          .safeAreaBottom = 20};
}

TEST(ChatScreenMetricsTest, InsetsInBothFormsWithAndWithoutAMeasuredComposer) {
  ChatScreenInputs keyboard = withConversation(759);
  keyboard.keyboardInset = 300;
  ChatScreenInputs measuredPhone = withConversation(759);
  measuredPhone.phoneChromeHeight = 150;
  measuredPhone.workspaceComposerHeight = 170;
  measuredPhone.workspaceComposerWide = false;
  // This height was measured in the narrow form but the window is now wide. Such a stale
  // measurement has to be ignored, so the row expects the unmeasured inset of 112, not 170.
  ChatScreenInputs measuredInOtherForm = withConversation(760);
  measuredInOtherForm.workspaceComposerHeight = 170;
  measuredInOtherForm.workspaceComposerWide = false;
  ChatScreenInputs measuredWide = measuredInOtherForm;
  measuredWide.workspaceComposerWide = true;
  ChatScreenInputs none = withConversation(759);
  none.hasSelectedConversationId = false;

  struct Case {
    const char* name;
    ChatScreenInputs inputs;
    bool wide;
    double composerInset, headerInset, topFade, bottomFade, contentBottom, contentTop;
  };
  // The bottom fade is the composer inset plus 40, for example 210 + 40 = 250, and is 0 without a
  // conversation. An open keyboard lowers the inset from 210 to 190, by the 20 of the bottom safe
  // area. In the narrow form the content's bottom padding equals the composer inset, except that
  // it stays at 210 with no conversation. In the wide form it is 12 whatever the composer
  // measures.
  const std::vector<Case> cases = {
      {"759 unmeasured", withConversation(759), false, 210, 76, 112, 250, 210, 92},
      {"759 keyboard open", keyboard, false, 190, 76, 112, 230, 190, 92},
      {"759 measured", measuredPhone, false, 170, 76, 112, 210, 170, 92},
      {"760 unmeasured", withConversation(760), true, 112, 64, 88, 152, 12, 16},
      {"760 measured narrow", measuredInOtherForm, true, 112, 64, 88, 152, 12, 16},
      {"760 measured wide", measuredWide, true, 170, 64, 88, 210, 12, 16},
      {"no conversation", none, false, 0, 76, 112, 0, 210, 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatScreenMetrics m = ChatScreenMetrics::decide(c.inputs);
    EXPECT_EQ(m.wide, c.wide);
    EXPECT_DOUBLE_EQ(m.composerInset, c.composerInset);
    EXPECT_DOUBLE_EQ(m.headerInset, c.headerInset);
    EXPECT_DOUBLE_EQ(m.topFade, c.topFade);
    EXPECT_DOUBLE_EQ(m.bottomFade, c.bottomFade);
    EXPECT_DOUBLE_EQ(m.contentBottomPadding, c.contentBottom);
    EXPECT_DOUBLE_EQ(m.contentTopPadding, c.contentTop);
    // The edge fade needs both the narrow form and a conversation, so the last row has none
    // despite its width.
    EXPECT_EQ(m.edgeFade, !c.wide && m.hasConversation);
  }
}

TEST(ChatScreenMetricsTest, WhatFillsThePane) {
  ChatScreenInputs loading = withConversation(900);
  // Without a project the pane is loading while synchronising and empty afterwards, even though a
  // conversation id is still selected.
  loading.hasProject = false;
  loading.isSynchronizing = true;
  ChatScreenInputs empty = loading;
  empty.isSynchronizing = false;
  ChatScreenInputs preview = withConversation(900);
  preview.hasPreviewResource = true;
  // Both a preview and the sketch workspace are open here. The preview takes the body and hides
  // the composer, whereas the sketch workspace alone keeps it.
  preview.sketchWorkspaceOpen = true;
  ChatScreenInputs sketches = withConversation(500);
  sketches.sketchWorkspaceOpen = true;

  using B = ChatScreenMetrics::Body;
  using C = ChatScreenMetrics::Content;
  EXPECT_EQ(ChatScreenMetrics::decide(loading).content, C::loading);
  EXPECT_FALSE(ChatScreenMetrics::decide(loading).composer);
  EXPECT_EQ(ChatScreenMetrics::decide(empty).content, C::empty);
  EXPECT_EQ(ChatScreenMetrics::decide(preview).body, B::previewResource);
  EXPECT_FALSE(ChatScreenMetrics::decide(preview).composer);
  EXPECT_EQ(ChatScreenMetrics::decide(sketches).body, B::sketchWorkspace);
  EXPECT_TRUE(ChatScreenMetrics::decide(sketches).composer);
  EXPECT_EQ(ChatScreenMetrics::decide(withConversation(900)).content, C::conversation);
}

TEST(ChatScreenMetricsTest, AHostIsReadyOnlyOnlineWithAnEligibleSession) {
  const Instant now = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
  // An unknown host is not ready. The two mixed cases show that an eligible session and being
  // online are each insufficient alone.
  EXPECT_FALSE(ChatScreenMetrics::hostReady(std::nullopt, now));
  EXPECT_FALSE(ChatScreenMetrics::hostReady(
      RivuHostPresence{.hostId = "h", .hasEligibleSession = false, .sessionOnline = true}, now));
  EXPECT_FALSE(ChatScreenMetrics::hostReady(
      RivuHostPresence{.hostId = "h", .hasEligibleSession = true, .sessionOnline = false}, now));
  EXPECT_TRUE(ChatScreenMetrics::hostReady(
      RivuHostPresence{.hostId = "h", .hasEligibleSession = true, .sessionOnline = true}, now));
}

}  // namespace
}  // namespace trevix
