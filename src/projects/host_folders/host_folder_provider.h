#pragma once

// The host folder picker's state: the folder listed on the connected host, its subfolders page by
// page, the hosts offered, and the new-folder form. Every listing and creation is a host folder
// operation that the host answers through the backend.
//
// Lifetime: one per opening of the picker, held by std::shared_ptr and disposed when the sheet
// closes. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "gateway/source/rivu_host_folder_listing.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class HostFolderProvider : public Listenable {
 public:
  virtual const std::optional<std::string>& path() const = 0;
  virtual const std::vector<RivuHostFolderEntry>& folders() const = 0;
  virtual const std::optional<std::string>& nextPageName() const = 0;
  virtual bool loading() const = 0;
  virtual std::exception_ptr failure() const = 0;
  virtual bool showingCreateForm() const = 0;
  virtual bool creatingFolder() const = 0;
  virtual const std::string& newFolderName() const = 0;
  virtual std::exception_ptr createFailure() const = 0;
  // The hosts offered (only the connected host when one is fixed) and the last host's name.
  virtual std::vector<RivuHostFolderHost> hosts() const = 0;
  virtual std::optional<std::string> hostDisplayName() const = 0;

  // Lists `path`, or the host's starting folder (its user's home) without one.
  virtual QCoro::Task<void> load(std::optional<std::string> path) = 0;
  virtual QCoro::Task<void> loadMore() = 0;
  virtual QCoro::Task<void> selectHost(std::string hostId) = 0;
  virtual void beginCreateFolder() = 0;
  virtual void cancelCreateFolder() = 0;
  virtual void editNewFolderName(std::string name) = 0;
  virtual QCoro::Task<void> createFolder() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
