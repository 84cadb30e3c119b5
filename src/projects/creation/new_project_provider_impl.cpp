/*
 * Keeps the sheet's values in one view struct that edits, two asynchronous choices and create()
 * all change, notifying listeners where the sheet must redraw. The flags `creating`,
 * `choosingFolder` and `persistingIcon` act as locks: each is set before its work starts and turns
 * away conflicting calls. After an await, a task reaches the provider only through its weak guard,
 * because the sheet may have closed meanwhile.
 */
#include "projects/creation/new_project_provider_impl.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "projects/creation/project_creation_provider.h"
#include "projects/creation/project_ticket_prefix.h"

#include <utility>

namespace trevix {

std::shared_ptr<NewProjectProviderImpl> NewProjectProviderImpl::create(
    std::shared_ptr<ProjectCreationProvider> creation, IconImporter importIcon) {
  return std::shared_ptr<NewProjectProviderImpl>(
      new NewProjectProviderImpl(std::move(creation), std::move(importIcon)));
}

NewProjectProviderImpl::NewProjectProviderImpl(std::shared_ptr<ProjectCreationProvider> creation,
                                               IconImporter importIcon)
    : m_creation(std::move(creation)), m_importIcon(std::move(importIcon)) {
  m_view.iconKey = std::string(kDefaultIconKey);
  m_view.colorKey = std::string(kDefaultColorKey);
}

// Tasks can resume after dispose(), when listeners must no longer be called.
void NewProjectProviderImpl::notifySafely() {
  if (!isDisposed()) notifyListeners();
}

void NewProjectProviderImpl::editName(std::string name) {
  m_view.name = std::move(name);
  // The name drives the prefix only until editPrefix() runs once; clearing the prefix field later
  // does not restore the link.
  if (!m_prefixEdited) m_view.prefix = m_creation->resolveTicketPrefix(m_view.name, "");
  notifySafely();
}

void NewProjectProviderImpl::editPrefix(std::string prefix) {
  m_prefixEdited = true;
  m_view.prefix = std::move(prefix);
}

void NewProjectProviderImpl::editDescription(std::string description) {
  m_view.description = std::move(description);
}

void NewProjectProviderImpl::editColor(std::string colorKey) {
  m_view.colorKey = std::move(colorKey);
  notifySafely();
}

QCoro::Task<void> NewProjectProviderImpl::chooseIcon(std::string iconKey,
                                                     std::optional<std::string> sourcePath) {
  if (m_view.creating || m_view.persistingIcon) co_return;
  // Without a source file the key is taken as it is. With one, the key comes from the importer and
  // `iconKey` goes unused.
  if (!sourcePath || text::isBlank(*sourcePath)) {
    m_view.iconKey = std::move(iconKey);
    notifySafely();
    co_return;
  }
  const auto guard = weakGuard(this);
  m_view.persistingIcon = true;
  m_view.error.reset();
  m_view.failure = nullptr;
  notifySafely();
  const IconImporter importIcon = m_importIcon;
  std::optional<std::string> imported;
  try {
    // No importer and a throwing importer both leave `imported` empty, so both end as
    // iconImportFailed and the previous icon stays.
    if (importIcon) imported = co_await importIcon(*sourcePath);
  } catch (...) {
    imported.reset();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  if (imported) {
    self->m_view.iconKey = *imported;
  } else {
    self->m_view.error = ProjectCreationError::iconImportFailed;
  }
  self->m_view.persistingIcon = false;
  self->notifySafely();
}

QCoro::Task<void> NewProjectProviderImpl::chooseFolder() {
  if (m_view.creating || m_view.choosingFolder) co_return;
  const auto guard = weakGuard(this);
  m_view.choosingFolder = true;
  m_view.error.reset();
  m_view.failure = nullptr;
  notifySafely();
  std::shared_ptr<ProjectCreationProvider> creation = m_creation;
  std::optional<ProjectFolderChoice> choice;
  std::exception_ptr failure;
  try {
    choice = co_await creation->chooseFolder();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // Assigned even when null, so a success leaves no failure. A cancelled dialog keeps the folder
  // chosen before.
  self->m_view.failure = failure;
  if (choice) {
    self->m_view.folder = choice;
    if (text::isBlank(self->m_view.name)) {
      // Cleared before editName(), which notifies: listeners then see the folder, the name and the
      // finished state in one update. A name already typed is never replaced.
      self->m_view.choosingFolder = false;
      self->editName(choice->folderName);
      co_return;
    }
  }
  self->m_view.choosingFolder = false;
  self->notifySafely();
}

bool NewProjectProviderImpl::create() {
  if (m_view.creating || m_view.choosingFolder || m_view.persistingIcon) return false;
  const std::string name = text::trim(m_view.name);
  // The prefix is resolved from the trimmed name before it is checked, so validation judges the
  // value that is sent on, not the raw field.
  const std::string prefix = ProjectTicketPrefix::resolve(name, m_view.prefix);
  if (name.empty()) {
    m_view.error = ProjectCreationError::nameRequired;
  } else if (!ProjectTicketPrefix::isAcceptable(prefix)) {
    m_view.error = ProjectCreationError::prefixInvalid;
  } else {
    m_view.error.reset();
  }
  if (m_view.error) {
    notifySafely();
    return false;
  }
  // Stays true after a successful start, so a second create() returns false. Only a throw resets
  // it, which lets the user try again.
  m_view.creating = true;
  try {
    m_creation->create(m_view.colorKey, text::trim(m_view.description), m_view.iconKey, name,
                       prefix);
  } catch (...) {
    m_view.creating = false;
    m_view.failure = std::current_exception();
    notifySafely();
    return false;
  }
  return true;
}

void NewProjectProviderImpl::dispose() {
  if (isDisposed()) return;
  // Marking this object disposed first silences notifySafely() for anything the creation provider
  // triggers while it shuts down.
  Listenable::dispose();
  m_creation->dispose();
}

}  // namespace trevix
