#pragma once

// What the preview feature's inspection commands read of the signed-in account: the catalog's
// current project, the selected project and conversation ids, and whether project setup has a
// current project, without which none of the preview's open and report operations exist. The
// operations themselves are the preview launch service's, which the preview feature brings.
// Owns nothing; reads the account's providers each time it is asked. Runs on the engine's loop.

#include "models/rivu_project.h"
#include "models/rivu_repository.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AppAccountBindings;
class PreviewLaunchService;

class PreviewInspectionAccess {
 public:
  virtual ~PreviewInspectionAccess() = default;
  virtual std::optional<RivuProject> project() const = 0;
  virtual std::string projectId() const = 0;
  virtual std::string conversationId() const = 0;
  // Whether the open, issue and failure operations are present: project setup has a project.
  virtual bool hasSetupProject() const = 0;
  // Project setup's project and repository, which the open operation opens.
  virtual std::optional<RivuProject> setupProject() const = 0;
  virtual std::optional<RivuRepository> setupRepository() const = 0;
  // The account's preview launching, which opens and reports.
  virtual std::shared_ptr<PreviewLaunchService> previewLaunch() const = 0;
};

class PreviewInspectionAdapter final : public PreviewInspectionAccess {
 public:
  // Holds the account weakly: a command outliving the account reads nothing.
  explicit PreviewInspectionAdapter(std::weak_ptr<AppAccountBindings> bindings)
      : m_bindings(std::move(bindings)) {}

  std::optional<RivuProject> project() const override;
  std::string projectId() const override;
  std::string conversationId() const override;
  bool hasSetupProject() const override;
  std::optional<RivuProject> setupProject() const override;
  std::optional<RivuRepository> setupRepository() const override;
  std::shared_ptr<PreviewLaunchService> previewLaunch() const override;

 private:
  std::weak_ptr<AppAccountBindings> m_bindings;
};

}  // namespace trevix
