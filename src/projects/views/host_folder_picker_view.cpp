/*
 * Adapts a folder provider to QML. The getters read the provider afresh on each call and convert
 * its standard types to Qt ones, so no listing is cached here. Provider notifications arrive
 * through one listener and leave as the single changed() signal, on which QML rereads its
 * bindings. The invokables go the other way: the coroutine ones are launched and not awaited, so
 * QML gets no result from the call and learns the outcome from the getters.
 */
#include "host_folder_picker_view.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "projects/host_folders/host_folder_provider.h"
#include "projects/host_folders/host_folder_rules.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

HostFolderPickerView::HostFolderPickerView(std::shared_ptr<HostFolderProvider> provider,
                                           std::shared_ptr<const StringResolver> resolver,
                                           QObject* parent)
    : QObject(parent), m_provider(std::move(provider)), m_resolver(std::move(resolver)) {
  // The callback captures a bare this, so the id is kept for the destructor to remove the listener
  // before the view is gone.
  m_listener = m_provider->addListener([this] { Q_EMIT changed(); });
}

HostFolderPickerView::~HostFolderPickerView() {
  // Unhooked before dispose(), so that nothing notified during disposal can emit changed() from an
  // object already being destroyed.
  m_provider->removeListener(m_listener);
  m_provider->dispose();
}

// A missing path and an empty one both read as "" here; hasPath() tells them apart.
QString HostFolderPickerView::path() const {
  return QString::fromStdString(m_provider->path().value_or(std::string()));
}

bool HostFolderPickerView::hasPath() const {
  return m_provider->path().has_value();
}

QVariantList HostFolderPickerView::crumbs() const {
  QVariantList crumbs;
  // Without a listed path there is nothing to split, and dereferencing the empty optional below
  // would be undefined behaviour.
  if (!m_provider->path()) return crumbs;
  for (const HostFolderCrumb& crumb : HostFolderRules::breadcrumbs(*m_provider->path())) {
    // QML looks these entries up by key, so a key renamed here must be renamed in the delegates
    // too.
    crumbs.append(QVariantMap{{QStringLiteral("label"), QString::fromStdString(crumb.label)},
                              {QStringLiteral("path"), QString::fromStdString(crumb.path)},
                              {QStringLiteral("current"), crumb.current}});
  }
  return crumbs;
}

QString HostFolderPickerView::hostDisplayName() const {
  return QString::fromStdString(m_provider->hostDisplayName().value_or(std::string()));
}

QVariantList HostFolderPickerView::hosts() const {
  QVariantList hosts;
  for (const RivuHostFolderHost& host : m_provider->hosts()) {
    hosts.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(host.id)},
                             {QStringLiteral("displayName"),
                              QString::fromStdString(host.displayName)}});
  }
  return hosts;
}

// A choice needs two hosts or more: none or one gives false, two gives true.
bool HostFolderPickerView::showsHosts() const {
  return m_provider->hosts().size() > 1;
}

QVariantList HostFolderPickerView::folders() const {
  QVariantList folders;
  for (const RivuHostFolderEntry& folder : m_provider->folders()) {
    folders.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(folder.name)},
                               {QStringLiteral("path"), QString::fromStdString(folder.path)}});
  }
  return folders;
}

// Only the presence of a next page name matters to QML; the name stays in the provider, which is
// why loadMore() takes no argument.
bool HostFolderPickerView::hasMore() const {
  return m_provider->nextPageName().has_value();
}

bool HostFolderPickerView::loading() const {
  return m_provider->loading();
}

bool HostFolderPickerView::failed() const {
  return m_provider->failure() != nullptr;
}

bool HostFolderPickerView::showingCreateForm() const {
  return m_provider->showingCreateForm();
}

bool HostFolderPickerView::creatingFolder() const {
  return m_provider->creatingFolder();
}

QString HostFolderPickerView::newFolderName() const {
  return QString::fromStdString(m_provider->newFolderName());
}

// A name made only of blanks counts as missing, and a creation already running keeps a second one
// from being offered.
bool HostFolderPickerView::canCreateFolder() const {
  return !m_provider->creatingFolder() && !text::isBlank(m_provider->newFolderName());
}

bool HostFolderPickerView::createFailed() const {
  return m_provider->createFailure() != nullptr;
}

// The listed folder can be chosen only once its listing has settled: a load, a folder creation or
// a listing failure each hold it back. A failed creation, reported by createFailed(), does not, so
// the listed path can still be used after one.
bool HostFolderPickerView::canChoose() const {
  return m_provider->path().has_value() && !m_provider->loading() &&
         !m_provider->creatingFolder() && !m_provider->failure();
}

// These are fixed captions, read once because the property is CONSTANT. The "newFolderName" entry
// is the field's hint, not the entered name, which is the newFolderName property.
QVariantMap HostFolderPickerView::texts() const {
  const auto said = [this](HostFolderString value) {
    return QString::fromStdString(localized(value).resolve(*m_resolver));
  };
  return {{QStringLiteral("title"), said(HostFolderString::title)},
          {QStringLiteral("cancel"), said(HostFolderString::cancel)},
          {QStringLiteral("loading"), said(HostFolderString::loading)},
          {QStringLiteral("failure"), said(HostFolderString::failure)},
          {QStringLiteral("retry"), said(HostFolderString::retry)},
          {QStringLiteral("empty"), said(HostFolderString::empty)},
          {QStringLiteral("more"), said(HostFolderString::more)},
          {QStringLiteral("newFolder"), said(HostFolderString::newFolder)},
          {QStringLiteral("newFolderName"), said(HostFolderString::newFolderNameHint)},
          {QStringLiteral("create"), said(HostFolderString::create)},
          {QStringLiteral("creating"), said(HostFolderString::creatingFolder)},
          {QStringLiteral("createFailure"), said(HostFolderString::createFolderFailure)},
          {QStringLiteral("choose"), said(HostFolderString::choose)}};
}

void HostFolderPickerView::load(const QString& path) {
  // An empty string becomes nullopt, while "/srv" is passed on as it is.
  launch(m_provider->load(path.isEmpty() ? std::nullopt : std::optional(path.toStdString())),
         "list the host's folders");
}

void HostFolderPickerView::retry() {
  // Repeats the load for the path the provider holds; when it has none, the nullopt asks for the
  // same as load("").
  launch(m_provider->load(m_provider->path()), "list the host's folders");
}

void HostFolderPickerView::loadMore() {
  launch(m_provider->loadMore(), "list more of the host's folders");
}

void HostFolderPickerView::selectHost(const QString& hostId) {
  launch(m_provider->selectHost(hostId.toStdString()), [](std::exception_ptr) {
    // Only a host other than the fixed connected one is refused, and those are never offered.
  });
}

void HostFolderPickerView::beginCreateFolder() {
  m_provider->beginCreateFolder();
}

void HostFolderPickerView::cancelCreateFolder() {
  m_provider->cancelCreateFolder();
}

// The provider keeps the entered name, and both newFolderName() and canCreateFolder() read that
// copy.
void HostFolderPickerView::editNewFolderName(const QString& name) {
  m_provider->editNewFolderName(name.toStdString());
}

void HostFolderPickerView::createFolder() {
  // No name is passed, so the last edit must have reached editNewFolderName() before this call.
  launch(m_provider->createFolder(), "create the host folder");
}

}  // namespace trevix
