#pragma once

// The chat screen's decisions for one build: the form the window width picks, what fills the
// pane, and the insets, paddings and fades that keep the content clear of the floating header and
// composer. The screen's view lays out what this decides.

#include "base/time.h"
#include "models/rivu_host_presence.h"

#include <optional>

namespace trevix {

struct ChatScreenInputs {
  double windowWidth = 0;
  // The state's project exists and it names a selected project and conversation.
  bool hasProject = false;
  bool hasSelectedProjectId = false;
  bool hasSelectedConversationId = false;
  bool isSynchronizing = false;
  bool hasPreviewResource = false;
  bool sketchWorkspaceOpen = false;
  double keyboardInset = 0;
  double safeAreaBottom = 0;
  // What the session measured; none before the first measurement.
  std::optional<double> phoneChromeHeight{};
  std::optional<double> workspaceComposerHeight{};
  std::optional<bool> workspaceComposerWide{};
};

struct ChatScreenMetrics {
  enum class Body { previewResource, conversation, sketchWorkspace };
  enum class Content { conversation, loading, empty };

  static constexpr double kDesktopWidth = 760;
  static constexpr double kDefaultChromeHeight = 190;
  static constexpr double kDesktopComposerHeight = 112;

  bool wide = false;
  bool hasConversation = false;
  Body body = Body::conversation;
  Content content = Content::empty;
  // The composer shows below the conversation (outside the sketch workspace's chrome).
  bool composer = false;
  double bottomInset = 0;
  double phoneChromeHeight = kDefaultChromeHeight;
  double composerInset = 0;
  double headerInset = 64;
  double topFade = 88;
  double bottomFade = 0;
  double contentBottomPadding = 12;
  double contentTopPadding = 16;
  // The narrow form's edge fade of the conversation; none in the wide form or without one.
  bool edgeFade = false;
  double edgeFadeTop = 112;
  double edgeFadeBottom = 0;
  // The keyboard dismiss region's insets (its region update does nothing here).
  double dismissTop = 112;
  double dismissBottom = 0;

  static ChatScreenMetrics decide(const ChatScreenInputs& inputs);
  // 760 logical pixels and more is the desktop form.
  static bool isWide(double windowWidth) { return windowWidth >= kDesktopWidth; }
  // A host presence that is online and has an active eligible session.
  static bool hostReady(const std::optional<RivuHostPresence>& presence, Instant now);
};

}  // namespace trevix
