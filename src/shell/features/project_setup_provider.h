#pragma once

// Project setup of one account: the organization, the selected project's repository attachment
// and whether a workspace exists. The projects feature implements it; the account bindings own it
// and dispose it with the account. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_project.h"
#include "models/rivu_repository.h"

#include <optional>
#include <string>

namespace trevix {

class ProjectSetupProvider : public Listenable {
 public:
  virtual void start() = 0;
  // Forgets the cached repository attachments and re-evaluates the selected project.
  virtual void refreshAttachments() = 0;
  // The project host-side work and previews act on, as the workspace shows it.
  virtual std::optional<RivuProject> project() const = 0;
  // Its repository, and the organization the account is bound to.
  virtual std::optional<RivuRepository> repository() const = 0;
  virtual std::optional<std::string> organizationId() const = 0;
  // Its stream of accessible organizations, of the bound organization's repositories or of its
  // projects last ended in an error.
  virtual bool workspaceDataUnavailable() const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
