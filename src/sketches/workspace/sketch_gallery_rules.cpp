/*
 * Filters and orders the sketches for one gallery view, and derives from a sketch's state what its
 * card offers and what stands in for a drawing that cannot be opened. Each function works from its
 * arguments and keeps nothing between calls, so the views may ask again on every rebuild.
 */
#include "sketches/workspace/sketch_gallery_rules.h"

#include "shell/texts/user_texts.h"
#include "sketches/catalog/sketch_identity.h"

#include <algorithm>

namespace trevix {

std::vector<RivuSketch> SketchGalleryRules::shown(const std::vector<RivuSketch>& sketches,
                                                  bool archived) {
  std::vector<RivuSketch> kept;
  std::copy_if(sketches.begin(), sketches.end(), std::back_inserter(kept),
               [archived](const RivuSketch& sketch) {
                 // The presence of an archive time is the archived state; its value is not looked
                 // at.
                 return sketch.archivedAtIso8601.has_value() == archived;
               });
  // Stable, so sketches with equal revisions keep the order they came in.
  std::stable_sort(kept.begin(), kept.end(), [](const RivuSketch& a, const RivuSketch& b) {
    return SketchIdentity::revisionAfter(a.updatedAtIso8601, b.updatedAtIso8601);
  });
  return kept;
}

SketchGalleryRules::Card SketchGalleryRules::card(const RivuSketch& sketch, bool inArchive) {
  Card card{.opens = sketch.canOpen(), .reservation = !sketch.canOpen(), .busy = sketch.isCreating()};
  if (card.busy) return card;
  // An openable sketch outside the archive gets attach, archive, remove; inside it, restore,
  // remove.
  if (!inArchive && card.opens) card.actions.push_back(Action::attach);
  card.actions.push_back(inArchive ? Action::restore : Action::archive);
  card.actions.push_back(Action::remove);
  return card;
}

SketchGalleryRules::Reservation SketchGalleryRules::reservation(
    const std::optional<std::string>& creationState) {
  // An absent or unknown state ends up with the failed label and the retry hint.
  const std::string state = creationState.value_or("failed");
  if (state == "creating") {
    return Reservation{.pulsing = true, .label = localized(SketchCreationString::sketching)};
  }
  return Reservation{.paused = true,
                     .label = localized(state == "paused" ? SketchCreationString::paused
                                                          : SketchCreationString::failed),
                     .hint = localized(SketchCreationString::retry)};
}

double SketchGalleryRules::reservationOpacity(bool pulsing, bool animationsDisabled, double pulse) {
  if (!pulsing || animationsDisabled) return 1.0;
  // A pulse of 0.5 gives 0.4 + 0.6 × 0.5 = 0.7.
  return kPulseMinimumOpacity + (1 - kPulseMinimumOpacity) * std::clamp(pulse, 0.0, 1.0);
}

}  // namespace trevix
