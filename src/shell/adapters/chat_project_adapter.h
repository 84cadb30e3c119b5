#pragma once

// What chat needs of the project catalog. The shell's adapter forwards to the catalog provider;
// it owns nothing and is never disposed. Runs on the engine's event loop.

#include "models/rivu_project.h"
#include "shell/features/project_catalog_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class ChatProjectAccess {
 public:
  virtual ~ChatProjectAccess() = default;
  virtual std::vector<RivuProject> projects() const = 0;
  // Lets the catalog order projects by their last message.
  virtual void noteProjectMessageSent(std::string projectId, std::string text) = 0;
  virtual QCoro::Task<void> dismissProjectFailure(RivuProject project) = 0;
};

class ChatProjectAdapter final : public ChatProjectAccess {
 public:
  explicit ChatProjectAdapter(std::shared_ptr<ProjectCatalogProvider> projects)
      : m_projects(std::move(projects)) {}

  std::vector<RivuProject> projects() const override { return m_projects->projects(); }
  void noteProjectMessageSent(std::string projectId, std::string text) override {
    m_projects->noteProjectMessageSent(std::move(projectId), std::move(text));
  }
  QCoro::Task<void> dismissProjectFailure(RivuProject project) override {
    return m_projects->dismissProjectFailure(std::move(project));
  }

 private:
  std::shared_ptr<ProjectCatalogProvider> m_projects;
};

}  // namespace trevix
