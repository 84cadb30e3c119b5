/*
 * Holds the preview service's data in memory and renders it for snapshots. Descriptions and
 * desktop failures are kept by exact identity key, while wishes, progress and other failures sit
 * in slots by user ticket key. userState() joins the two sides for one intent, and
 * serviceSnapshot() does so for each slot that has an intent. Nothing here waits or notifies.
 */
#include "preview/resident/preview_service_state.h"

#include "base/field_writer.h"

#include <utility>

namespace trevix {

// The pointer leads into the map: it dangles once the entry is erased or the cache replaced, so
// don't hold it across a wait.
const PreviewInstanceDescription* PreviewServiceState::cached(
    const std::string& identityKey) const {
  const auto found = m_instances.find(identityKey);
  return found == m_instances.end() ? nullptr : &found->second;
}

void PreviewServiceState::cache(const PreviewInstanceDescription& description) {
  const std::string key = description.identity.key();
  if (const auto found = m_instances.find(key); found != m_instances.end()) {
    found->second = description;
  } else {
    m_instances.emplace(key, PreviewInstanceDescription(description));
  }
}

void PreviewServiceState::uncache(const std::string& identityKey) {
  m_instances.erase(identityKey);
}

// Previews missing from the list are forgotten: with A and B cached, a list of B and C leaves B
// and C. If an identity occurs twice, the later description wins.
void PreviewServiceState::replaceCache(
    const std::vector<PreviewInstanceDescription>& descriptions) {
  m_instances.clear();
  for (const PreviewInstanceDescription& description : descriptions) cache(description);
}

// Creates an empty slot when there is none, so use findSlot() for mere lookups.
PreviewUserTicketSlot& PreviewServiceState::slot(const std::string& userTicketKey) {
  return m_slots[userTicketKey];
}

const PreviewUserTicketSlot* PreviewServiceState::findSlot(const std::string& userTicketKey) const {
  const auto found = m_slots.find(userTicketKey);
  return found == m_slots.end() ? nullptr : &found->second;
}

std::optional<std::int64_t> PreviewServiceState::intentRevision(
    const std::string& userTicketKey) const {
  const PreviewUserTicketSlot* found = findSlot(userTicketKey);
  if (!found || !found->intent) return std::nullopt;
  return found->intent->revision;
}

void PreviewServiceState::setFailure(const PreviewInstanceIdentity& identity, std::string failure) {
  // A desktop user's failure stays out of the slot, so userState() does not report it.
  if (identity.isDesktopUser()) {
    m_desktopFailures[identity.key()] = std::move(failure);
  } else {
    slot(identity.userTicketKey()).failure = std::move(failure);
  }
}

void PreviewServiceState::clearFailure(const PreviewInstanceIdentity& identity) {
  if (identity.isDesktopUser()) {
    // Uses find, not slot(), so that clearing never creates a slot.
    m_desktopFailures.erase(identity.key());
  } else if (const auto found = m_slots.find(identity.userTicketKey()); found != m_slots.end()) {
    found->second.failure.reset();
  }
}

std::optional<std::string> PreviewServiceState::desktopFailure(
    const std::string& identityKey) const {
  const auto found = m_desktopFailures.find(identityKey);
  if (found == m_desktopFailures.end()) return std::nullopt;
  return found->second;
}

Value PreviewServiceState::userState(const PreviewUserIntent& intent) const {
  const PreviewInstanceDescription* description = cached(intent.identity.key());
  const PreviewUserTicketSlot* found = findSlot(intent.identity.userTicketKey());
  const std::optional<std::string> failure = found ? found->failure : std::nullopt;
  // The order decides: a stored failure hides a transition, and a transition hides visibility. A
  // visible preview with a failure therefore has the error status while actualOpen is still true.
  const char* status = failure                               ? kStatusError
                       : found && found->transitioning       ? kStatusTransitioning
                       : description && description->visible ? kStatusOpen
                                                             : kStatusClosed;
  Value instances = Value::array();
  if (description) instances.push_back(description->toMap());
  Value state = intent.toMap();
  state["actualOpen"] = description && description->visible;
  state["ready"] = description && description->ready;
  state["status"] = status;
  state["instances"] = std::move(instances);
  if (failure) state["failure"] = *failure;
  return state;
}

Value PreviewServiceState::serviceSnapshot(std::int64_t sourceVersion,
                                           std::int64_t sourceGeneration,
                                           const std::optional<Value>& result) const {
  Value instances = Value::array();
  for (const auto& [key, description] : m_instances) instances.push_back(description.toMap());
  Value users = Value::array();
  for (const auto& [key, entry] : m_slots) {
    // A slot can exist without a wish, for instance when only a failure was stored; it is left out
    // of users.
    if (entry.intent) users.push_back(userState(*entry.intent));
  }
  FieldWriter writer(6);
  writer.integer("sourceVersion", sourceVersion)
      .integer("sourceGeneration", sourceGeneration)
      .integer("registryCount", static_cast<std::int64_t>(m_instances.size()))
      .value("instances", std::move(instances))
      .value("users", std::move(users));
  // The key is absent when the command had no result, which keeps that case apart from a result
  // that is present but empty.
  if (result) writer.value("result", *result);
  return writer.take();
}

}  // namespace trevix
