/*
 * Brings up the preview's workspace and connects it to the control hook. The constructor attaches
 * the hook and then calls rivuProvider(), which asks the factory for a workspace and launches
 * prepare(), whose outcome the runtime's ready report waits for. Hook requests go through
 * makeInspection(), which calls rivuProvider() again and so can still create a workspace that was
 * not available earlier.
 */
#include "shell/preview_entry/app_preview.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/error.h"
#include "shell/preview_entry/preview_instance_runtime.h"

namespace trevix {

AppPreview::AppPreview(PreviewInstanceRuntime& runtime, std::shared_ptr<PreviewControlHook> hook,
                       AppPreviewFactories factories)
    : m_runtime(runtime), m_hook(std::move(hook)), m_factories(std::move(factories)) {
  const auto& configuration = m_runtime.configuration();
  // Thrown before the hook is attached: a constructor that throws runs no destructor, so detach()
  // would not be called for this view.
  if (!configuration) throw Error("invalid_state", kConfigurationUnavailable);
  m_viewKey = QString::fromStdString(kViewKeyPrefix + configuration->identity().key());
  // The hook answers for this view from now on; `inspection` is made when first asked.
  m_hook->attach(*m_runtime.inspectionExtensions(), this,
                 [this](InspectionParameters parameters) -> QCoro::Task<Value> {
                   makeInspection();
                   if (!m_inspection) co_return Value::object();
                   // Copied into the coroutine's frame because the destructor clears m_inspection,
                   // possibly while this call is still waiting.
                   PreviewControlHook::Handler inspection = m_inspection;
                   co_return co_await inspection(std::move(parameters));
                 });
  rivuProvider();
}

AppPreview::~AppPreview() {
  // Detached first, so that no new request reaches the view while its workspace is being disposed.
  m_hook->detach(this);
  m_inspection = nullptr;
  if (m_workspace) m_workspace->dispose();
}

std::shared_ptr<AppPreviewWorkspace> AppPreview::rivuProvider() {
  if (m_workspace) return m_workspace;
  const auto& configuration = m_runtime.configuration();
  if (!configuration) throw Error("invalid_state", kConfigurationUnavailable);
  m_workspace =
      m_factories.workspace(configuration->workspaceCache().value_or(Value::object()), m_runtime);
  if (!m_workspace) return nullptr;
  Q_EMIT workspaceChanged();
  // The cache is only a warm start (and a user's preview gets none): the preview binds its own
  // project, and reports ready once that is bound and the cache's conversation has loaded.
  Completer<void> prepared;
  // Registered before the launch, so the runtime knows to wait before any preparation runs.
  m_runtime.deferReadyUntil(prepared.future());
  launch(
      [workspace = m_workspace, projectId = configuration->identity().project(),
       prepared]() -> QCoro::Task<void> {
        try {
          co_await prepare(workspace, projectId);
          prepared.complete();
        } catch (...) {
          // A failure must complete the future as well, or whatever waits on it would wait
          // forever.
          prepared.completeError(std::current_exception());
        }
      },
      std::string("prepare the preview's project"));
  return m_workspace;
}

QCoro::Task<void> AppPreview::prepare(std::shared_ptr<AppPreviewWorkspace> workspace,
                                      std::string projectId) {
  // The bindings finish their construction first.
  co_await afterCurrentEvent();
  // Read before showProject(), which may change the selection. With "c1" cached, the project is
  // bound first and "c1" loaded after it; with none cached, the project alone is enough.
  const std::string cached = workspace->selectedConversationId();
  co_await workspace->showProject(std::move(projectId));
  if (cached.empty()) co_return;
  co_await workspace->loadConversation(cached);
}

void AppPreview::makeInspection() {
  if (m_inspection || !rivuProvider() || !m_factories.inspection) return;
  m_inspection = m_factories.inspection(m_workspace, m_runtime.configuration()->identity().toMap());
}

void AppPreview::updateThemeMode(ThemeMode mode) {
  // Compares with the mode in effect: asking for dark while none is set returns here and leaves it
  // unset.
  if (mode == themeMode()) return;
  m_themeMode = mode;
  Q_EMIT themeModeChanged();
}

void AppPreview::toggleTheme() {
  updateThemeMode(dark() ? ThemeMode::light : ThemeMode::dark);
}

}  // namespace trevix
