#pragma once

// The sketches feature's gateway over the application's workspace gateway and the engine's client
// cache.
//
// Lifetime: held by the account's sketch providers; it shares the gateway and the cache with the
// rest of the engine and owns nothing else. Runs on the engine's event loop.

#include "sketches/sketches_gateway.h"

#include <memory>

namespace trevix {

class RivuClientCache;
class RivuFoundationWorkspaceGateway;

class WorkspaceSketchesGateway final : public SketchesGateway {
 public:
  WorkspaceSketchesGateway(std::shared_ptr<RivuFoundationWorkspaceGateway> workspace,
                           std::shared_ptr<RivuClientCache> cache);

  Stream<std::vector<RivuSketch>> observeSketches(std::string projectId) override;
  QCoro::Task<void> saveSketch(RivuSketch sketch) override;
  QCoro::Task<void> deleteSketch(RivuSketch sketch) override;
  QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId) override;
  QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) override;

 private:
  std::shared_ptr<RivuFoundationWorkspaceGateway> m_workspace;
  std::shared_ptr<RivuClientCache> m_cache;
};

}  // namespace trevix
