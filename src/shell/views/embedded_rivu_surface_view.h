#pragma once

// The app preview's embedded surface for QML: the preview's workspace shell (a WorkspaceView over
// its feature bindings, with the chat and Work panes the preview was given) with a client's hosts
// around it, and the preview's own theme. Given the preview, it asks it for its workspace, which
// retries the runtime's gateway; it follows the preview's workspace and theme from then on. The
// theme toggles (the shell's and the chat header's) ask the preview for the mode other than the
// palette's in effect; the main window's never changes.
//
// Lifetime: made by EmbeddedRivuSurface.qml and destroyed with it; it borrows the preview (which
// may go first) and shares its feature bindings. It owns the client hosts container and disposes
// it when it goes. Runs on the preview engine's GUI thread.

#include "shell/preview_entry/app_preview.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>

namespace trevix {

class ClientHostsContainer;
class HostsView;
class WorkspaceView;

class EmbeddedRivuSurfaceView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* preview READ preview WRITE setPreview NOTIFY previewChanged)
  // The workspace shell's view while the preview has feature bindings; null otherwise.
  Q_PROPERTY(QObject* workspace READ workspace NOTIFY workspaceChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)

 public:
  explicit EmbeddedRivuSurfaceView(QObject* parent = nullptr);
  ~EmbeddedRivuSurfaceView() override;

  QObject* preview() const { return m_preview.data(); }
  void setPreview(QObject* preview);
  QObject* workspace() const;
  bool dark() const { return !m_preview || m_preview->dark(); }
  // The client hosts container while a workspace shows; null otherwise.
  const std::shared_ptr<ClientHostsContainer>& hosts() const { return m_hosts; }

  // The shell's theme toggle: light when the palette in effect is dark, else dark.
  Q_INVOKABLE void toggleTheme(bool paletteDark);

 Q_SIGNALS:
  void previewChanged();
  void workspaceChanged();
  void themeChanged();

 private:
  void follow();
  void release();

  QPointer<AppPreview> m_preview;
  std::shared_ptr<AppFeatureBindings> m_features;
  std::shared_ptr<ClientHostsContainer> m_hosts;
  QPointer<HostsView> m_hostsView;
  QPointer<WorkspaceView> m_workspace;
  bool m_following = false;
};

}  // namespace trevix
