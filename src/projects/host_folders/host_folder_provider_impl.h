#pragma once

// The host folder picker's state over one host folder gateway.
//
// Lifetime: held by std::shared_ptr by the picker for one opening; its tasks keep a WeakGuard,
// hold the gateway (shared) across each request, and change nothing visible once the provider is
// disposed. The gateway's own 90-second wait bounds every request. Runs on the engine's event
// loop.

#include "projects/host_folders/host_folder_provider.h"

#include <memory>

namespace trevix {

class RivuHostFolderGatewayImpl;

class HostFolderProviderImpl final : public HostFolderProvider,
                                     public std::enable_shared_from_this<HostFolderProviderImpl> {
 public:
  static std::shared_ptr<HostFolderProviderImpl> create(
      std::shared_ptr<RivuHostFolderGatewayImpl> gateway);

  const std::optional<std::string>& path() const override { return m_path; }
  const std::vector<RivuHostFolderEntry>& folders() const override { return m_folders; }
  const std::optional<std::string>& nextPageName() const override { return m_nextPageName; }
  bool loading() const override { return m_loading; }
  std::exception_ptr failure() const override { return m_failure; }
  bool showingCreateForm() const override { return m_showingCreateForm; }
  bool creatingFolder() const override { return m_creatingFolder; }
  const std::string& newFolderName() const override { return m_newFolderName; }
  std::exception_ptr createFailure() const override { return m_createFailure; }
  std::vector<RivuHostFolderHost> hosts() const override;
  std::optional<std::string> hostDisplayName() const override;

  QCoro::Task<void> load(std::optional<std::string> path) override;
  QCoro::Task<void> loadMore() override;
  QCoro::Task<void> selectHost(std::string hostId) override;
  void beginCreateFolder() override;
  void cancelCreateFolder() override;
  void editNewFolderName(std::string name) override;
  QCoro::Task<void> createFolder() override;
  void dispose() override { Listenable::dispose(); }

 private:
  explicit HostFolderProviderImpl(std::shared_ptr<RivuHostFolderGatewayImpl> gateway);
  void notifySafely();

  std::shared_ptr<RivuHostFolderGatewayImpl> m_gateway;
  std::optional<std::string> m_path;
  std::vector<RivuHostFolderEntry> m_folders;
  std::optional<std::string> m_nextPageName;
  bool m_loading = false;
  std::exception_ptr m_failure;
  bool m_showingCreateForm = false;
  bool m_creatingFolder = false;
  std::string m_newFolderName;
  std::exception_ptr m_createFailure;
};

}  // namespace trevix
