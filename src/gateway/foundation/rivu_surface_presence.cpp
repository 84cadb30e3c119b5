/*
 * Turns the stored presence tree, project id to entry id to entry, into the activity shown for
 * each project and the next moment that picture can change. Both public queries walk the tree
 * through forCounting, so they agree on which entries count: well formed, not yet expired and
 * belonging to the project conversation. Malformed entries are skipped without an error, so one
 * bad entry cannot hide the others. Nothing is cached; each call reads the tree again for the
 * instant it is given.
 */
#include "gateway/foundation/rivu_surface_presence.h"

#include <algorithm>
#include <array>
#include <functional>

namespace trevix {

namespace {

constexpr std::string_view kProjectConversation = "project";
constexpr std::array<std::string_view, 7> kThinkingStates = {
    "thinking",       "working",         "checking",        "publishing",
    "creatingTicket", "creatingPreview", "waitingForReview"};

// Plain integer division would round towards zero before the epoch: -1500 microseconds gives
// -((1500 + 999) / 1000) = -2, not -1.
std::int64_t millisOf(Instant now) {
  const std::int64_t micros = now.microsecondsSinceEpoch();
  // Rounded down, also before the epoch.
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

std::optional<std::int64_t> wholeNumber(const Value& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

// Calls `visit` for each entry that counts at `nowMillis`, with its project id.
void forCounting(std::int64_t nowMillis, const Value& children,
                 const std::function<void(const std::string&, const RivuSurfacePresence&)>& visit) {
  if (!children.is_object()) return;
  for (const auto& [projectId, entries] : children.items()) {
    if (!entries.is_object()) continue;
    for (const auto& [entryId, value] : entries.items()) {
      const std::optional<RivuSurfacePresence> presence = RivuSurfacePresence::fromValue(value);
      // The expiry instant itself is already too late: an entry expiring at 5000 counts at 4999
      // but not at 5000.
      if (!presence || nowMillis >= presence->expiresAtMillis ||
          presence->conversationId != kProjectConversation) {
        continue;
      }
      visit(projectId, *presence);
    }
  }
}

}  // namespace

std::optional<RivuConversationActivity> RivuSurfacePresence::activityForState(
    std::string_view state) {
  if (state == "typing") return RivuConversationActivity::typing;
  if (std::find(kThinkingStates.begin(), kThinkingStates.end(), state) != kThinkingStates.end()) {
    return RivuConversationActivity::thinking;
  }
  return std::nullopt;
}

std::optional<RivuSurfacePresence> RivuSurfacePresence::fromValue(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto state = value.find("state");
  // A missing or non-text state becomes the empty string, which activityForState matches to no
  // activity, so the entry is rejected below.
  const std::string stateText =
      state != value.end() && state->is_string() ? state->get<std::string>() : std::string();
  const std::optional<RivuConversationActivity> activity = activityForState(stateText);
  const std::optional<std::int64_t> updated = wholeNumber(value, "updatedAtMillis");
  const std::optional<std::int64_t> expires = wholeNumber(value, "expiresAtMillis");
  // The update time is required but not kept; an entry without it is treated as malformed.
  if (!activity || !updated || !expires) return std::nullopt;
  const auto conversation = value.find("conversationId");
  return RivuSurfacePresence{
      .conversationId = conversation != value.end() && conversation->is_string()
                            ? conversation->get<std::string>()
                            : std::string(),
      .activity = *activity,
      .expiresAtMillis = *expires,
  };
}

std::map<std::string, RivuConversationActivity> RivuSurfacePresence::presenceFor(
    Instant now, const Value& children) {
  std::map<std::string, RivuConversationActivity> presence;
  forCounting(millisOf(now), children,
              [&presence](const std::string& projectId, const RivuSurfacePresence& entry) {
                auto [it, added] = presence.emplace(projectId, entry.activity);
                // The result must not depend on the order of entries: a stored typing is never
                // overwritten, while a stored thinking takes whatever comes next. Both thinking
                // then typing, and typing then thinking, end as typing.
                if (!added && it->second != RivuConversationActivity::typing) {
                  it->second = entry.activity;
                }
              });
  return presence;
}

std::optional<std::int64_t> RivuSurfacePresence::nextExpiryMillis(Instant now,
                                                                  const Value& children) {
  std::optional<std::int64_t> earliest;
  forCounting(millisOf(now), children, [&earliest](const std::string&, const auto& entry) {
    // Only unexpired entries get here, so the result lies after the current millisecond; with none
    // it stays empty.
    if (!earliest || entry.expiresAtMillis < *earliest) earliest = entry.expiresAtMillis;
  });
  return earliest;
}

}  // namespace trevix
