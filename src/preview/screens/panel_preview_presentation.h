#pragma once

// What the panel's landing says for a state: its status line, the loader's mode and the action
// under it.

#include "preview/screens/panel_preview_provider.h"
#include "preview/screens/preview_opening_labels.h"
#include "quilm/text/string_value.h"

namespace trevix {

enum class PanelPreviewLandingAction { none, setup, retry, nestingNote };

class PanelPreviewPresentation {
 public:
  PanelPreviewPresentation() = delete;

  static StringValue status(const PanelPreviewState& state);
  static PreviewProgressMode mode(const PanelPreviewState& state);
  static PanelPreviewLandingAction action(const PanelPreviewState& state);
  // The reload control is enabled.
  static bool canReload(const PanelPreviewState& state);
  // The phone-link control is enabled: the page is ready for the current address.
  static bool canShareLink(const PanelPreviewState& state);
  // The note under the setup button, if any.
  static std::optional<PanelPreviewString> setupNote(PanelPreviewSendState state);
};

}  // namespace trevix
