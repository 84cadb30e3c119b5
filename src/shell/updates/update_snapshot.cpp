/*
 * Turns the native service's loosely typed map into an UpdateSnapshot, and supplies the
 * placeholder used before one has arrived. Phase and channel names become enum values through the
 * two lookup functions, which fall back to a default on unknown names instead of failing. Wrongly
 * typed values do fail, through the field reader.
 */
#include "shell/updates/update_snapshot.h"

#include "base/field_reader.h"
#include "base/text.h"
#include "base/value.h"

#include <array>
#include <utility>

namespace trevix {

namespace {

// A new phase needs an entry here and a larger array size; without the entry its name reads as
// unavailable.
constexpr std::array<std::pair<std::string_view, UpdatePhase>, 12> kUpdatePhaseNames{{
    {"unavailable", UpdatePhase::unavailable},
    {"idle", UpdatePhase::idle},
    {"checking", UpdatePhase::checking},
    {"updateAvailable", UpdatePhase::updateAvailable},
    {"downloading", UpdatePhase::downloading},
    {"downloaded", UpdatePhase::downloaded},
    {"extracting", UpdatePhase::extracting},
    {"readyToInstall", UpdatePhase::readyToInstall},
    {"deferred", UpdatePhase::deferred},
    {"installing", UpdatePhase::installing},
    {"relaunching", UpdatePhase::relaunching},
    {"failed", UpdatePhase::failed},
}};

}  // namespace

// Matching is exact, including case, unlike the channel lookup below.
UpdatePhase updatePhaseFromName(std::string_view name) {
  for (const auto& [wire, phase] : kUpdatePhaseNames) {
    if (wire == name) return phase;
  }
  return UpdatePhase::unavailable;
}

UpdateChannel updateChannelFromName(std::string_view name) {
  return text::toLower(text::trim(name)) == "beta" ? UpdateChannel::beta : UpdateChannel::stable;
}

UpdateSnapshot UpdateSnapshot::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The results are dropped on purpose: reading these fields is what makes a wrongly typed value
  // fail.
  for (const char* checkedOnly : {"canCheckForUpdates", "automaticallyChecksForUpdates",
                                  "automaticallyDownloadsUpdates", "installOnQuit"}) {
    (void)r.optionalFlag(checkedOnly);
  }
  (void)r.optionalText("eventAtIso8601");
  // bridgeAvailable is true for every decoded map, even if the service reports available as false.
  // updateChannel stays raw text, so an unknown name there is not turned into stable as it is for
  // channel.
  return UpdateSnapshot{
      .bridgeAvailable = true,
      .available = r.flag("available"),
      .phase = updatePhaseFromName(r.text("phase")),
      .channel = updateChannelFromName(r.text("channel")),
      .sessionInProgress = r.flag("sessionInProgress"),
      .currentVersion = r.text("currentVersion"),
      .currentBuildNumber = r.text("currentBuildNumber"),
      .updateVersion = r.optionalText("updateVersion"),
      .updateBuildNumber = r.optionalText("updateBuildNumber"),
      .updateChannel = r.optionalText("updateChannel"),
      .feedUrl = r.text("feedUrl"),
      .failure = r.optionalText("failure"),
  };
}

UpdateSnapshot UpdateSnapshot::unavailable() {
  UpdateSnapshot placeholder;
  placeholder.failure = "The Mac update bridge has not initialized.";
  return placeholder;
}

}  // namespace trevix
