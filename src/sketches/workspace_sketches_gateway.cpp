/*
 * Hands observing, saving, deleting and the deleted check to the workspace gateway unchanged, and
 * sends merges to the client cache, which is optional.
 */
#include "sketches/workspace_sketches_gateway.h"

#include "base/value.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"

namespace trevix {

// The cache may be null, which leaves out the registration and all merging. The workspace may not
// be null, since each forwarding method dereferences it.
WorkspaceSketchesGateway::WorkspaceSketchesGateway(
    std::shared_ptr<RivuFoundationWorkspaceGateway> workspace, std::shared_ptr<RivuClientCache> cache)
    : m_workspace(std::move(workspace)), m_cache(std::move(cache)) {
  // The outboxes of sketches deleted elsewhere are retired through the same cache.
  if (m_cache) m_workspace->sketches().setClientCache(m_cache);
}

Stream<std::vector<RivuSketch>> WorkspaceSketchesGateway::observeSketches(std::string projectId) {
  return m_workspace->observeSketches(std::move(projectId));
}

QCoro::Task<void> WorkspaceSketchesGateway::saveSketch(RivuSketch sketch) {
  return m_workspace->saveSketch(std::move(sketch));
}

QCoro::Task<void> WorkspaceSketchesGateway::deleteSketch(RivuSketch sketch) {
  return m_workspace->deleteSketch(std::move(sketch));
}

QCoro::Task<bool> WorkspaceSketchesGateway::isSketchDeleted(std::string projectId,
                                                            std::string sketchId) {
  return m_workspace->isSketchDeleted(std::move(projectId), std::move(sketchId));
}

// Without a cache the task completes normally with nothing merged, so completion alone does not
// tell the caller that the keys were stored.
QCoro::Task<void> WorkspaceSketchesGateway::mergeIntoCache(Value keys, std::string projectId) {
  if (!m_cache) co_return;
  co_await m_cache->merge(std::move(keys), std::move(projectId));
}

}  // namespace trevix
