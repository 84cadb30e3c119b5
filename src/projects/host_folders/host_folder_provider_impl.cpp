/*
 * Keeps the picker's listing, paging and new-folder form in step with requests to the gateway.
 * Each request sets a busy flag and notifies, waits with only a weak hold on the provider, then
 * stores either the result or the error, clears the flag and notifies again. Calls made while
 * their own flag is set return without effect, so a second listing cannot overwrite the first.
 */
#include "projects/host_folders/host_folder_provider_impl.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "projects/host_folders/host_folder_rules.h"

#include <utility>

namespace trevix {

std::shared_ptr<HostFolderProviderImpl> HostFolderProviderImpl::create(
    std::shared_ptr<RivuHostFolderGatewayImpl> gateway) {
  return std::shared_ptr<HostFolderProviderImpl>(new HostFolderProviderImpl(std::move(gateway)));
}

HostFolderProviderImpl::HostFolderProviderImpl(std::shared_ptr<RivuHostFolderGatewayImpl> gateway)
    : m_gateway(std::move(gateway)) {}

void HostFolderProviderImpl::notifySafely() {
  // Requests can finish after disposal while something still holds the provider; listeners are
  // then left alone.
  if (!isDisposed()) notifyListeners();
}

std::vector<RivuHostFolderHost> HostFolderProviderImpl::hosts() const {
  return m_gateway->hosts();
}

std::optional<std::string> HostFolderProviderImpl::hostDisplayName() const {
  return m_gateway->hostDisplayName();
}

QCoro::Task<void> HostFolderProviderImpl::load(std::optional<std::string> path) {
  if (m_loading) co_return;
  // Taken before the wait; after it, members are reached only through the locked pointer.
  const auto guard = weakGuard(this);
  m_loading = true;
  m_failure = nullptr;
  // A new listing closes the new-folder form and drops its text, since the parent folder is about
  // to change.
  m_showingCreateForm = false;
  m_createFailure = nullptr;
  m_newFolderName.clear();
  notifySafely();
  // Held by the coroutine itself, so the gateway outlives the request even if the provider does
  // not.
  std::shared_ptr<RivuHostFolderGatewayImpl> gateway = m_gateway;
  std::optional<RivuHostFolderListing> listing;
  std::exception_ptr failure;
  try {
    listing = co_await gateway->list(std::move(path));
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  // A request that returns after the picker closed changes nothing visible.
  if (!self) co_return;
  if (listing) {
    self->m_path = std::move(listing->path);
    self->m_folders = std::move(listing->folders);
    self->m_nextPageName = std::move(listing->nextPageName);
  } else {
    // The previous path and folders stay.
    self->m_failure = failure;
  }
  // Reached after success and failure alike; if the flag stayed set, every later load would return
  // at once.
  self->m_loading = false;
  self->notifySafely();
}

QCoro::Task<void> HostFolderProviderImpl::loadMore() {
  // No next page name means the listing is complete, or that nothing has been listed yet.
  if (m_loading || !m_nextPageName) co_return;
  const auto guard = weakGuard(this);
  m_loading = true;
  m_failure = nullptr;
  notifySafely();
  std::shared_ptr<RivuHostFolderGatewayImpl> gateway = m_gateway;
  std::optional<RivuHostFolderListing> page;
  std::exception_ptr failure;
  try {
    page = co_await gateway->list(m_path, m_nextPageName);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  if (page) {
    // Appends to the folders already shown, where load replaces them.
    for (RivuHostFolderEntry& folder : page->folders) {
      self->m_folders.push_back(std::move(folder));
    }
    self->m_nextPageName = std::move(page->nextPageName);
  } else {
    // The next page name is left as it was, so another call asks for the same page again.
    self->m_failure = failure;
  }
  self->m_loading = false;
  self->notifySafely();
}

QCoro::Task<void> HostFolderProviderImpl::selectHost(std::string hostId) {
  if (m_loading) co_return;
  // Refuses any host but a fixed connected one ("Change the connected host in Settings.").
  m_gateway->selectHost(hostId);
  // A path from the former host must not serve as parent on the new one: if the listing below
  // fails, the path stays empty and createFolder does nothing.
  m_path.reset();
  co_await load(std::nullopt);
}

void HostFolderProviderImpl::beginCreateFolder() {
  if (m_loading || m_showingCreateForm) return;
  m_showingCreateForm = true;
  m_newFolderName.clear();
  m_createFailure = nullptr;
  notifySafely();
}

void HostFolderProviderImpl::cancelCreateFolder() {
  if (!m_showingCreateForm) return;
  m_showingCreateForm = false;
  m_newFolderName.clear();
  m_createFailure = nullptr;
  notifySafely();
}

void HostFolderProviderImpl::editNewFolderName(std::string name) {
  m_newFolderName = std::move(name);
  notifySafely();
}

QCoro::Task<void> HostFolderProviderImpl::createFolder() {
  const std::string name = text::trim(m_newFolderName);
  // Without a listed path there is no parent to create in. A name of only spaces is trimmed to
  // nothing and ignored without an error.
  if (m_creatingFolder || !m_path || name.empty()) co_return;
  // A name that would leave the listed folder is refused here, before the host sees it.
  if (!HostFolderRules::isFolderName(name)) {
    m_createFailure = std::make_exception_ptr(
        Error("host_folder_name_invalid", "Choose a folder name without \"/\", \".\" or \"..\"."));
    notifySafely();
    co_return;
  }
  const auto guard = weakGuard(this);
  m_creatingFolder = true;
  m_createFailure = nullptr;
  notifySafely();
  std::shared_ptr<RivuHostFolderGatewayImpl> gateway = m_gateway;
  // Copied before the wait, so the request keeps the folder that was listed when it began.
  const std::string parent = *m_path;
  std::optional<RivuHostFolderListing> created;
  std::exception_ptr failure;
  try {
    created = co_await gateway->create(name, parent);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // The gateway answers a creation with a listing, which replaces the one shown, so no separate
  // load is needed.
  if (created) {
    self->m_path = std::move(created->path);
    self->m_folders = std::move(created->folders);
    self->m_nextPageName = std::move(created->nextPageName);
    self->m_showingCreateForm = false;
    self->m_newFolderName.clear();
  } else {
    // The form stays open with the typed name.
    self->m_createFailure = failure;
  }
  self->m_creatingFolder = false;
  self->notifySafely();
}

}  // namespace trevix
