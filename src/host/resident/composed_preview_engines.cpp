/*
 * Supplies each resident preview with an engine built by the program's composition, wrapped in an
 * adapter that forwards the service's calls to it.
 */
#include "resident/composed_preview_engines.h"

#include "program_composition.h"
#include "resident_preview_engine.h"

#include "backend/embedded/client/embedded_preferences_store.h"

#include <utility>

namespace trevix {

namespace {

// Shares ownership of the engine, so the engine lives at least as long as the instance that the
// preview's record holds.
class ComposedPreviewEngine final : public ResidentPreviewEngineInstance {
 public:
  explicit ComposedPreviewEngine(std::shared_ptr<ResidentPreviewEngine> engine)
      : m_engine(std::move(engine)) {}

  ChannelHub& hub() override { return m_engine->hub(); }
  QCoro::Task<void> run(std::vector<std::string> arguments) override {
    return m_engine->run(std::move(arguments));
  }
  QQuickItem* rootItem() const override { return m_engine->rootItem(); }
  void setWindow(QQuickWindow* window) override { m_engine->setWindow(window); }

 private:
  std::shared_ptr<ResidentPreviewEngine> m_engine;
};

}  // namespace

ComposedPreviewEngines::ComposedPreviewEngines(const ProgramComposition& composition,
                                               BackendFactory backend)
    : m_composition(composition), m_backend(std::move(backend)) {}

std::unique_ptr<ResidentPreviewEngineInstance> ComposedPreviewEngines::makeEngine(
    const std::string& name) {
  // The backend factory runs once per engine, so no two previews share a client. The preview's
  // name becomes the engine's isolate id.
  return std::make_unique<ComposedPreviewEngine>(m_composition.previewEngine(
      m_backend ? m_backend() : nullptr, EmbeddedPreferencesStore::create(":memory:"), name));
}

}  // namespace trevix
