/*
 * Maps a preview state to what the panel's landing shows and allows. Each function is a pure
 * choice over the state it is given, keeping nothing between calls, so the landing can ask again
 * after every notification. The stage decides first; the preparing flag, the launch issue and the
 * page's readiness refine the answer where one stage covers several situations.
 */
#include "preview/screens/panel_preview_presentation.h"

#include "shell/texts/user_texts.h"

namespace trevix {

StringValue PanelPreviewPresentation::status(const PanelPreviewState& state) {
  switch (state.stage) {
    case PanelPreviewStage::unavailable:
      return localized(PreviewDestinationString::noProjectTitle);
    case PanelPreviewStage::waiting:
      return localized(PreviewLoadingString::checkingConnection);
    case PanelPreviewStage::opening:
      return localized(PreviewOpeningLabels::label(state.phase));
    case PanelPreviewStage::ready:
      // A repeated preparation keeps the ready stage while an address is held, so its live phase
      // shows. Once it ends, the last phase is still stored but out of date, hence the fixed
      // page-loading label.
      return localized(PreviewOpeningLabels::label(
          state.preparing ? state.phase : std::optional<std::string>("loadingPage")));
    case PanelPreviewStage::setupRequired:
      return localized(PreviewLaunchString::setupRequiredTitle);
    case PanelPreviewStage::failed:
      // Only these two issues have their own title; an absent issue or any other ends at the
      // host-unavailable title.
      if (state.issue == PreviewLaunchIssue::preparationFailed) {
        return localized(PreviewLaunchString::preparationFailedTitle);
      }
      if (state.issue == PreviewLaunchIssue::launchFailed) {
        return localized(PreviewLaunchString::launchFailedTitle);
      }
      return localized(PreviewLaunchString::hostUnavailableTitle);
    case PanelPreviewStage::unsupported:
      return localized(PreviewString::nestingTitle);
  }
  return localized(PreviewLoadingString::checkingConnection);
}

PreviewProgressMode PanelPreviewPresentation::mode(const PanelPreviewState& state) {
  switch (state.stage) {
    case PanelPreviewStage::waiting:
    case PanelPreviewStage::opening:
    case PanelPreviewStage::ready:
      return PreviewProgressMode::working;
    case PanelPreviewStage::setupRequired:
      return PreviewProgressMode::complete;
    case PanelPreviewStage::unavailable:
    case PanelPreviewStage::failed:
    case PanelPreviewStage::unsupported:
      return PreviewProgressMode::stopped;
  }
  return PreviewProgressMode::stopped;
}

PanelPreviewLandingAction PanelPreviewPresentation::action(const PanelPreviewState& state) {
  switch (state.stage) {
    case PanelPreviewStage::setupRequired:
      return PanelPreviewLandingAction::setup;
    case PanelPreviewStage::failed:
      return PanelPreviewLandingAction::retry;
    case PanelPreviewStage::unsupported:
      return PanelPreviewLandingAction::nestingNote;
    default:
      return PanelPreviewLandingAction::none;
  }
}

// The stages left out match the provider's reload, which refuses unavailable and unsupported;
// waiting means there is nothing yet to prepare with.
bool PanelPreviewPresentation::canReload(const PanelPreviewState& state) {
  return !state.preparing &&
         (state.stage == PanelPreviewStage::opening || state.stage == PanelPreviewStage::ready ||
          state.stage == PanelPreviewStage::setupRequired ||
          state.stage == PanelPreviewStage::failed);
}

// The ready stage alone is not enough: it is entered once the address is known, before the page
// has loaded, and it lasts through a repeated preparation that may replace the address.
bool PanelPreviewPresentation::canShareLink(const PanelPreviewState& state) {
  return state.stage == PanelPreviewStage::ready && !state.preparing && state.url &&
         state.pageReady;
}

// Idle has no note, so nothing shows under the button until a request is made.
std::optional<PanelPreviewString> PanelPreviewPresentation::setupNote(PanelPreviewSendState state) {
  switch (state) {
    case PanelPreviewSendState::sending:
      return PanelPreviewString::setupSending;
    case PanelPreviewSendState::sent:
      return PanelPreviewString::setupSent;
    case PanelPreviewSendState::failed:
      return PanelPreviewString::setupFailed;
    case PanelPreviewSendState::idle:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace trevix
