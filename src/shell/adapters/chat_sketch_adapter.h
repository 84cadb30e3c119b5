#pragma once

// What chat needs of the sketches: a project's sketches and the sketch open in the editor. The
// shell's adapter forwards to the sketch catalog; it owns nothing and is never disposed. Runs on
// the engine's event loop.

#include "models/rivu_sketch.h"
#include "models/rivu_sketch_context.h"
#include "shell/features/sketch_catalog_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatSketchAccess {
 public:
  virtual ~ChatSketchAccess() = default;
  virtual std::vector<RivuSketch> sketchesFor(std::string projectId) const = 0;
  virtual std::optional<RivuSketchContext> visibleSketchContext() const = 0;
  virtual void setVisibleSketchEditor(RivuSketch sketch) = 0;
  virtual void clearVisibleSketchEditor() = 0;
  virtual QCoro::Task<void> ensureVisibleSketchSaved() = 0;
};

class ChatSketchAdapter final : public ChatSketchAccess {
 public:
  explicit ChatSketchAdapter(std::shared_ptr<SketchCatalogProvider> sketches)
      : m_sketches(std::move(sketches)) {}

  std::vector<RivuSketch> sketchesFor(std::string projectId) const override {
    return m_sketches->sketchesFor(std::move(projectId));
  }
  std::optional<RivuSketchContext> visibleSketchContext() const override {
    return m_sketches->visibleSketchContext();
  }
  void setVisibleSketchEditor(RivuSketch sketch) override {
    m_sketches->setVisibleSketchEditor(std::move(sketch));
  }
  void clearVisibleSketchEditor() override { m_sketches->clearVisibleSketchEditor(); }
  QCoro::Task<void> ensureVisibleSketchSaved() override {
    return m_sketches->ensureVisibleSketchSaved();
  }

 private:
  std::shared_ptr<SketchCatalogProvider> m_sketches;
};

}  // namespace trevix
