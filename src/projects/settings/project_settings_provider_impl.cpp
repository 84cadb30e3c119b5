/*
 * Keeps a draft of one project and writes its edits through the project source. An edit changes
 * the draft and records its key; save() raises a request and starts saveLoop() if none runs, and
 * each pass of persist() lays the settled keys over the catalog's current project, so that fields
 * changed elsewhere survive. Source notifications arrive in synchronize(), which refreshes the
 * keys that are neither edited nor focused. The code folder loads separately, and
 * m_folderGeneration discards answers that a newer load or connection has overtaken.
 */
#include "projects/settings/project_settings_provider_impl.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "projects/source/project_source_provider.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace trevix {

namespace {

constexpr const char* kIconKey = "iconKey";

bool settingsHasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void addSettingsKey(std::vector<std::string>& keys, const std::string& key) {
  if (!settingsHasKey(keys, key)) keys.push_back(key);
}

void removeSettingsKey(std::vector<std::string>& keys, const std::string& key) {
  std::erase(keys, key);
}

// Text fields save only when they are left; everything else at once.
bool savesOnLeave(const std::string& key) {
  return key == "name" || key == "ticketPrefix" || key == "description";
}

// A missing key reads as an empty Value, so comparisons and copies need no separate case for it.
Value settingsValue(const Value& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? Value() : *found;
}

void normalizeSettingsText(Value& map, const char* key, bool upperCase) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return;
  const std::string trimmed = text::trim(found->get<std::string>());
  *found = upperCase ? text::toUpper(trimmed) : trimmed;
}

// A missing or non-string value counts as blank too, and so holds back the save.
bool isBlankSettingsText(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() || !found->is_string() || text::isBlank(found->get<std::string>());
}

}  // namespace

std::shared_ptr<ProjectSettingsProviderImpl> ProjectSettingsProviderImpl::create(
    RivuProject project, std::shared_ptr<ProjectSourceProvider> source, ProjectIconFile icons) {
  std::shared_ptr<ProjectSettingsProviderImpl> provider(
      new ProjectSettingsProviderImpl(std::move(project), std::move(source), std::move(icons)));
  // Separate from the constructor because weak_from_this() yields nothing until a shared_ptr owns
  // the object.
  provider->attach();
  return provider;
}

ProjectSettingsProviderImpl::ProjectSettingsProviderImpl(
    RivuProject project, std::shared_ptr<ProjectSourceProvider> source, ProjectIconFile icons)
    : m_project(std::move(project)), m_source(std::move(source)), m_icons(std::move(icons)) {}

ProjectSettingsProviderImpl::~ProjectSettingsProviderImpl() {
  if (!m_closed && m_source) m_source->removeListener(m_sourceListener);
}

void ProjectSettingsProviderImpl::attach() {
  const std::weak_ptr<ProjectSettingsProviderImpl> weak = weak_from_this();
  // The listener holds only a weak reference; a strong one would form a cycle, as the provider
  // already owns the source.
  m_sourceListener = m_source->addListener([weak] {
    if (const auto self = weak.lock()) self->synchronize();
  });
  synchronizeFolder();
}

void ProjectSettingsProviderImpl::notifySafely() {
  if (!m_closed) notifyListeners();
}

RivuProject ProjectSettingsProviderImpl::current() const {
  for (const RivuProject& listed : m_source->projects()) {
    if (listed.id == m_project.id) return listed;
  }
  return m_project;
}

bool ProjectSettingsProviderImpl::canConfigureFolder() const {
  return m_source->folderConnectionKey().has_value();
}

void ProjectSettingsProviderImpl::markEdited(const std::string& key) {
  addSettingsKey(m_editedFields, key);
}

// ---- Edits

void ProjectSettingsProviderImpl::edit(const std::string& key, Value value) {
  Value map = m_project.toMap();
  map[key] = std::move(value);
  m_project = RivuProject::fromMap(map);
  markEdited(key);
  notifySafely();
  if (!savesOnLeave(key)) save();
}

void ProjectSettingsProviderImpl::focusChanged(const std::string& key, bool focused) {
  if (focused) {
    addSettingsKey(m_focusedFields, key);
    return;
  }
  // The key must lose its focus mark before save(), or settledFields() would leave it out of the
  // pass.
  removeSettingsKey(m_focusedFields, key);
  save();
}

void ProjectSettingsProviderImpl::chooseIcon(std::string iconKey,
                                             std::optional<std::string> imagePath) {
  // Stored before edit(), which requests a save at once for this key and needs the image in place.
  m_pendingIconImage = std::move(imagePath);
  edit(kIconKey, std::move(iconKey));
}

void ProjectSettingsProviderImpl::setDeleting(bool deleting) {
  m_deleting = deleting;
  // save() records nothing while m_deleting is set, so edits made in that time are requested here.
  if (!deleting) save();
  notifySafely();
}

void ProjectSettingsProviderImpl::deleteProject() {
  // A running loop then ends after its current pass, unless another save is requested meanwhile.
  m_saveRequested = false;
  m_source->startProjectDeletion(m_project);
}

void ProjectSettingsProviderImpl::dispose() {
  if (m_closed) return;
  m_closed = true;
  m_focusedFields.clear();
  // Edits of fields that still had focus are written too.
  save();
  m_source->removeListener(m_sourceListener);
  Listenable::dispose();
}

// ---- Saving

void ProjectSettingsProviderImpl::save() {
  if (m_deleting) return;
  m_saveRequested = true;
  // Makes a pass that is still importing an icon give up, so that the next pass writes the newer
  // draft.
  ++m_saveGeneration;
  if (!m_saving) launch(saveLoop(shared_from_this()), "save the project settings");
}

QCoro::Task<void> ProjectSettingsProviderImpl::saveLoop(
    std::shared_ptr<ProjectSettingsProviderImpl> self) {
  if (self->m_saving) co_return;
  self->m_saving = true;
  try {
    // Requests made during a pass fold into one further pass; passes never overlap.
    while (self->m_saveRequested && !self->m_deleting) {
      // Cleared before the pass, not after it: a request raised while persist() is suspended must
      // still be seen by the loop condition.
      self->m_saveRequested = false;
      co_await self->persist(self->m_saveGeneration);
    }
  } catch (...) {
    // Without this reset save() would take the loop for running and never start another.
    self->m_saving = false;
    throw;
  }
  self->m_saving = false;
}

// Edited keys without focus: with "name" and "description" edited and "name" focused, only
// "description" is returned.
std::vector<std::string> ProjectSettingsProviderImpl::settledFields() const {
  std::vector<std::string> settled;
  for (const std::string& key : m_editedFields) {
    if (!settingsHasKey(m_focusedFields, key)) settled.push_back(key);
  }
  return settled;
}

QCoro::Task<void> ProjectSettingsProviderImpl::persist(std::int64_t generation) {
  const std::vector<std::string> settled = settledFields();
  if (settled.empty()) co_return;
  // The draft as the pass found it; the comparison after the write uses it to detect keys edited
  // again in the meantime.
  const Value start = m_project.toMap();
  Value target = current().toMap();
  for (const std::string& key : settled) target[key] = settingsValue(start, key);
  normalizeSettingsText(target, "name", false);
  normalizeSettingsText(target, "ticketPrefix", true);
  normalizeSettingsText(target, "description", false);
  // Not an error: every edit waits until both are filled in again.
  if (isBlankSettingsText(target, "name") || isBlankSettingsText(target, "ticketPrefix")) co_return;
  std::optional<std::string> image;
  if (settingsHasKey(settled, kIconKey) && m_pendingIconImage && !text::isBlank(*m_pendingIconImage)) {
    image = text::trim(*m_pendingIconImage);
  }
  try {
    if (image) target[kIconKey] = co_await m_icons.persist(*image);
    // A newer request is pending (the loop runs again), or the project is being deleted.
    if (generation != m_saveGeneration || m_deleting) co_return;
    // Read again because the catalog may have changed during the icon import; only the settled
    // keys are laid over it.
    const Value currentMap = current().toMap();
    Value saved = currentMap;
    for (const std::string& key : settled) saved[key] = settingsValue(target, key);
    const RivuProject toSave = RivuProject::fromMap(saved);
    const Value savedMap = toSave.toMap();
    // When nothing differs, the write is skipped but the keys are still confirmed below. A draft
    // name " Atlas " over a listed "Atlas" trims to the same text, so the draft just becomes
    // "Atlas".
    const bool changed = std::any_of(settled.begin(), settled.end(), [&](const std::string& key) {
      return settingsValue(currentMap, key) != settingsValue(savedMap, key);
    });
    if (changed) co_await m_source->updateProject(toSave);
    Value draft = m_project.toMap();
    for (const std::string& key : settled) {
      // A key edited again during the pass keeps its newer value and stays edited.
      if (settingsValue(draft, key) != settingsValue(start, key)) continue;
      // The draft takes the normalized value: a prefix typed as "ab" turns into "AB", unless the
      // user has changed it to "abc" during the pass.
      removeSettingsKey(m_editedFields, key);
      draft[key] = settingsValue(savedMap, key);
      if (key == kIconKey && image && m_pendingIconImage &&
          text::trim(*m_pendingIconImage) == *image) {
        m_pendingIconImage.reset();
      }
    }
    m_project = RivuProject::fromMap(draft);
    m_saveError = nullptr;
    notifySafely();
  } catch (...) {
    // The settled keys stay in m_editedFields, so the next save() tries them again; the loop does
    // not retry by itself.
    m_saveError = std::current_exception();
    notifySafely();
  }
}

// ---- Following the catalog

void ProjectSettingsProviderImpl::synchronize() {
  if (m_closed) return;
  synchronizeFolder();
  Value map = current().toMap();
  const Value draft = m_project.toMap();
  for (const std::string& key : m_editedFields) map[key] = settingsValue(draft, key);
  // A focused field keeps its draft value even before its first edit, so the text does not change
  // under the user's cursor.
  for (const std::string& key : m_focusedFields) map[key] = settingsValue(draft, key);
  m_project = RivuProject::fromMap(map);
  notifySafely();
}

// ---- The code folder

void ProjectSettingsProviderImpl::synchronizeFolder() {
  const std::optional<std::string> key = m_source->folderConnectionKey();
  // The source notifies for other changes too; without this check each of them would reload the
  // folder. With no connection at attach, both keys are empty and nothing loads.
  if (key == m_folderConnectionKey) return;
  m_folderConnectionKey = key;
  // Drops a load still running for the earlier connection, even when no new one starts. That load
  // will no longer clear m_loadingFolder, so it is cleared here.
  ++m_folderGeneration;
  m_folderStatus.reset();
  m_folderError = nullptr;
  m_loadingFolder = false;
  if (key) launch(loadFolder(), "load the project's code folder");
}

QCoro::Task<void> ProjectSettingsProviderImpl::loadFolder() {
  if (!canConfigureFolder() || m_closed) co_return;
  const auto guard = weakGuard(this);
  // The latest load wins: if load 2 starts while load 1 waits, load 1 finds the generation changed
  // and leaves the state and the loading flag to load 2.
  const std::int64_t generation = ++m_folderGeneration;
  m_loadingFolder = true;
  notifySafely();
  // The local copy keeps the source alive across the wait even if the provider is destroyed.
  std::shared_ptr<ProjectSourceProvider> source = m_source;
  std::optional<ProjectFolderStatus> status;
  std::exception_ptr failure;
  try {
    status = co_await source->loadFolder(current());
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self || self->m_closed || generation != self->m_folderGeneration) co_return;
  if (failure) {
    // The last known status is kept beside the error.
    self->m_folderError = failure;
  } else {
    self->m_folderStatus = std::move(status);
    self->m_folderError = nullptr;
  }
  self->m_loadingFolder = false;
  self->notifySafely();
}

QCoro::Task<void> ProjectSettingsProviderImpl::relink(RelinkDialog dialog) {
  if (m_relinkingFolder || !m_source->folderConnectionKey()) co_return;
  const auto guard = weakGuard(this);
  save();
  m_relinkingFolder = true;
  m_folderError = nullptr;
  notifySafely();
  bool linked = false;
  std::exception_ptr failure;
  try {
    linked = co_await dialog();
  } catch (...) {
    failure = std::current_exception();
  }
  // The task is created under the lock but awaited after it is released, so this coroutine does
  // not keep the provider alive during the load. The provider may be gone afterwards, hence the
  // second lock.
  std::optional<QCoro::Task<void>> load;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    if (failure) self->m_folderError = failure;
    if (linked) load.emplace(self->loadFolder());
  }
  if (load) co_await std::move(*load);
  const auto self = guard.lock();
  if (!self) co_return;
  // Stays set until the reload has finished, so a second relink is refused until then.
  self->m_relinkingFolder = false;
  self->notifySafely();
}

}  // namespace trevix
