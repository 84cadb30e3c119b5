/*
 * Turns one set of screen inputs into the layout numbers of the chat screen and keeps nothing
 * between calls. The form and the conversation are settled first, because the insets, fades and
 * paddings after them derive from both.
 */
#include "chat/screen/chat_screen_metrics.h"

namespace trevix {

ChatScreenMetrics ChatScreenMetrics::decide(const ChatScreenInputs& inputs) {
  ChatScreenMetrics m;
  m.wide = isWide(inputs.windowWidth);
  m.hasConversation =
      inputs.hasProject && inputs.hasSelectedProjectId && inputs.hasSelectedConversationId;
  m.body = inputs.hasPreviewResource    ? Body::previewResource
           : inputs.sketchWorkspaceOpen ? Body::sketchWorkspace
                                        : Body::conversation;
  m.content = m.hasConversation        ? Content::conversation
              : inputs.isSynchronizing ? Content::loading
                                       : Content::empty;
  m.composer = m.hasConversation && !inputs.hasPreviewResource;
  // An open keyboard takes the place of the safe area: keyboard 300 with safe area 34 gives 0, no
  // keyboard gives 34.
  m.bottomInset = inputs.keyboardInset > 0 ? 0 : inputs.safeAreaBottom;
  m.phoneChromeHeight = inputs.phoneChromeHeight.value_or(kDefaultChromeHeight);
  // A measured height counts only in the form it was measured in, so after a switch of form the
  // default holds until a new measurement. Narrow with safe area 34: 34 + 190 = 224.
  if (!m.hasConversation) {
    m.composerInset = 0;
  } else if (inputs.workspaceComposerHeight && inputs.workspaceComposerWide == m.wide) {
    m.composerInset = *inputs.workspaceComposerHeight;
  } else {
    m.composerInset = m.wide ? kDesktopComposerHeight : m.bottomInset + kDefaultChromeHeight;
  }
  m.headerInset = m.wide ? 64 : 76;
  m.topFade = m.wide ? 88 : 112;
  m.bottomFade = m.hasConversation ? m.composerInset + 40 : 0;
  m.contentBottomPadding = m.wide ? 12 : m.phoneChromeHeight + m.bottomInset;
  m.contentTopPadding = m.wide ? 16 : 92;
  m.edgeFade = !m.wide && m.hasConversation;
  m.edgeFadeBottom = m.phoneChromeHeight + m.bottomInset + 40;
  m.dismissTop = m.hasConversation ? 112 : 0;
  m.dismissBottom = m.hasConversation ? m.phoneChromeHeight + m.bottomInset : 0;
  return m;
}

bool ChatScreenMetrics::hostReady(const std::optional<RivuHostPresence>& presence, Instant now) {
  return presence && presence->isOnline(now) && presence->hasEligibleSession;
}

}  // namespace trevix
