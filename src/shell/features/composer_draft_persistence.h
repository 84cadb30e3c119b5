#pragma once

// The composer's stored drafts of one workspace. The chat feature implements it; the feature
// bindings own it and dispose it with the workspace. Runs on the engine's event loop.

namespace trevix {

class ComposerDraftPersistence {
 public:
  virtual ~ComposerDraftPersistence() = default;
  virtual void dispose() = 0;
};

}  // namespace trevix
