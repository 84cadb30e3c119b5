#pragma once

// The application's own view inside a resident preview window: a client-only workspace over the
// preview instance's gateway and warm-start cache, with a theme of its own (dark until toggled)
// and the preview-control inspection hook. The workspace itself (the feature bindings and what
// answers the hook) comes from the factories, so the preview never builds account bindings nor
// runs host services.
//
// Lifetime: owned by the preview window's view tree; it borrows the runtime, which outlives it.
// On destruction it lets go of the hook (when still its own), disposes its inspection, then its
// workspace. Runs on the preview engine's loop.

#include "base/async/future.h"
#include "base/value.h"
#include "shell/preview_entry/client_hosts_container.h"
#include "shell/preview_entry/preview_control_hook.h"
#include "shell/views/work_pane.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AppFeatureBindings;
class PreviewInstanceRuntime;

// The preview's workspace: the feature bindings made from the preview's cache with an empty
// account id and caching off, seen through what the preview needs of them.
class AppPreviewWorkspace {
 public:
  virtual ~AppPreviewWorkspace() = default;
  // The bindings the embedded surface shows; none shows no workspace.
  virtual std::shared_ptr<AppFeatureBindings> features() const { return nullptr; }
  // Makes the hosts provider of the surface's client hosts container; none makes no container.
  virtual ClientHostsContainer::HostsFactory hostsFactory() const { return {}; }
  // Selects the preview's own project, forced, so that the providers follow it from the
  // backend; completes once it is bound.
  virtual QCoro::Task<void> showProject(std::string projectId) = 0;
  // The chat's selected conversation; empty for none.
  virtual std::string selectedConversationId() const = 0;
  // Selects the conversation (forced) and completes once it is loaded and settled.
  virtual QCoro::Task<void> loadConversation(std::string conversationId) = 0;
  virtual void dispose() = 0;
};

struct AppPreviewFactories {
  // Over the runtime's workspace gateway (`ensureTrevixRivuGateway`); none without one.
  std::function<std::shared_ptr<AppPreviewWorkspace>(Value cache, PreviewInstanceRuntime& runtime)>
      workspace;
  // The preview-control handler over the workspace and the preview's identity map.
  std::function<PreviewControlHook::Handler(std::shared_ptr<AppPreviewWorkspace> workspace,
                                            Value identity)>
      inspection;
  // The panes the composition brings, shown over the workspace's feature bindings; without them
  // the Work tab and the chat stand as placeholders.
  WorkPane workPane{};
  ChatPane chatPane{};
};

class AppPreview : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString viewKey READ viewKey CONSTANT)
  Q_PROPERTY(bool dark READ dark NOTIFY themeModeChanged)
  Q_PROPERTY(bool hasWorkspace READ hasWorkspace NOTIFY workspaceChanged)

 public:
  enum class ThemeMode { dark, light };
  static constexpr const char* kConfigurationUnavailable = "Preview configuration is unavailable.";
  static constexpr const char* kViewKeyPrefix = "trevix-code-preview-project-";

  // Fails "invalid_state" with kConfigurationUnavailable without a configuration.
  AppPreview(PreviewInstanceRuntime& runtime, std::shared_ptr<PreviewControlHook> hook,
             AppPreviewFactories factories);
  ~AppPreview() override;

  QString viewKey() const { return m_viewKey; }
  bool dark() const { return m_themeMode.value_or(ThemeMode::dark) == ThemeMode::dark; }
  ThemeMode themeMode() const { return m_themeMode.value_or(ThemeMode::dark); }
  bool hasWorkspace() const { return m_workspace != nullptr; }

  // The workspace, made on first use; none while the runtime has no gateway (asked again on the
  // next use).
  std::shared_ptr<AppPreviewWorkspace> rivuProvider();
  void updateThemeMode(ThemeMode mode);
  const WorkPane& workPane() const { return m_factories.workPane; }
  const ChatPane& chatPane() const { return m_factories.chatPane; }
  // The surface's toggle: light when the palette in effect is dark, else dark.
  Q_INVOKABLE void toggleTheme();

 Q_SIGNALS:
  void themeModeChanged();
  void workspaceChanged();

 private:
  static QCoro::Task<void> prepare(std::shared_ptr<AppPreviewWorkspace> workspace,
                                   std::string projectId);
  void makeInspection();

  // Borrowed: the runtime shows this view and outlives it.
  PreviewInstanceRuntime& m_runtime;
  std::shared_ptr<PreviewControlHook> m_hook;
  AppPreviewFactories m_factories;
  QString m_viewKey;
  std::optional<ThemeMode> m_themeMode;
  std::shared_ptr<AppPreviewWorkspace> m_workspace;
  PreviewControlHook::Handler m_inspection;
};

}  // namespace trevix
