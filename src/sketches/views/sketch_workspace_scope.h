#pragma once

// The Sketches area of one chat page: the workspace controller over the account's sketch
// workspace, and what QML shows of it: the page stack (the gallery and the open sketch's editor
// page), the gallery's tiles, the open sketch and its design editor, the header's title field and
// the texts and rules the views bind. It is the page's SketchWorkspaceSurface, so the chat header and composer run
// its actions, and it asks the user through the design system's sheets over the item QML gives
// it as `context`.
//
// Lifetime: made by the composition for one chat page, a QObject child of it; it owns its
// controller (disposed with it), its models and the sheets' link to the view. The workspace and
// the resolver are the account's and outlive it; the clock must too. Runs on the GUI thread.

#include "shell/views/sketch_workspace_surface.h"
#include "sketches/workspace/sketch_workspace_controller.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class Clock;
class SketchGalleryModel;
class SketchWorkspaceProviderImpl;
class StringResolver;
class WorkspaceNavigationModel;

class SketchWorkspaceScope final : public QObject, public SketchWorkspaceSurface {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(QObject* navigation READ navigation CONSTANT)
  Q_PROPERTY(QObject* gallery READ gallery CONSTANT)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool showArchived READ showArchived NOTIFY changed)
  Q_PROPERTY(bool emptyArchive READ emptyArchive NOTIFY changed)
  Q_PROPERTY(QVariant editorSketch READ editorSketch NOTIFY changed)
  Q_PROPERTY(QString editorKey READ editorKey NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString titleText READ titleText NOTIFY titleChanged)
  Q_PROPERTY(int titleUnfocusRequests READ titleUnfocusRequests NOTIFY titleChanged)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(QVariantMap rules READ rules CONSTANT)
  // The icon font's glyphs the views draw, by use.
  Q_PROPERTY(QVariantMap glyphs READ glyphs CONSTANT)

 public:
  struct Inputs {
    std::shared_ptr<SketchWorkspaceProviderImpl> workspace;
    SketchWorkspaceController::SketchReference addSketchReference;
    std::function<void()> onSketchOpened{};
    std::shared_ptr<const StringResolver> resolver;
    Clock* clock = nullptr;
  };
  // The QML module's views.
  static QUrl containerView();
  static QUrl titleFieldComponent();
  static QUrl overlayComponent();

  SketchWorkspaceScope(Inputs inputs, QObject* parent = nullptr);
  ~SketchWorkspaceScope() override;

  const std::shared_ptr<SketchWorkspaceController>& controller() const { return m_controller; }
  QQuickItem* context() const { return m_context; }
  void setContext(QQuickItem* context);
  QObject* navigation() const;
  QObject* gallery() const;
  SketchGalleryModel* galleryModel() const { return m_gallery; }
  QString mode() const;
  bool showArchived() const;
  bool emptyArchive() const;
  QVariant editorSketch() const;
  QString editorKey() const;
  QString title() const;
  QString titleText() const;
  int titleUnfocusRequests() const;
  QVariantMap texts() const;
  QVariantMap rules() const;
  static QVariantMap glyphs();

  // SketchWorkspaceSurface.
  SketchWorkspaceChrome chrome() const override;
  Listenable& changes() override { return m_changes; }
  void toggle() override;
  void create() override;
  void attach() override;
  void leave() override;
  void retry() override;
  void toggleArchive() override;
  void close() override;
  QCoro::Task<std::string> renderSketch(RivuSketch sketch, bool dark) override;
  QObject* viewObject() override { return this; }
  QUrl bodyView() const override { return containerView(); }
  QUrl titleFieldView() const override { return titleFieldComponent(); }
  QUrl overlayView() const override { return overlayComponent(); }

  // From the views; a key names a sketch of the gallery.
  Q_INVOKABLE void setPageComponents(const QVariant& gallery, const QVariant& editor);
  Q_INVOKABLE void createSketch() { create(); }
  Q_INVOKABLE void openSketch(const QString& key);
  Q_INVOKABLE void attachSketch(const QString& key);
  Q_INVOKABLE void archiveSketch(const QString& key);
  Q_INVOKABLE void restoreSketch(const QString& key);
  Q_INVOKABLE void deleteSketch(const QString& key);
  Q_INVOKABLE void showActive();
  // The design editor of the open sketch for the editor page `page` (its QObject child).
  Q_INVOKABLE QObject* openEditor(QQuickItem* page);
  Q_INVOKABLE void scheduleTitleSave(const QString& text);
  Q_INVOKABLE void saveTitleNow();
  // A surface of this luminance (below 0.5) shows the dark sketch theme.
  Q_INVOKABLE static bool darkSurface(const QColor& surface);

 Q_SIGNALS:
  void changed();
  void titleChanged();
  void contextChanged();

 private:
  class Dialogs;

  void refresh();
  // The open sketch's newest version while the editor shows.
  std::optional<RivuSketch> shownSketch() const;
  std::optional<RivuSketch> sketchForKey(const QString& key) const;
  QString text(const StringValue& value) const;

  std::shared_ptr<SketchWorkspaceProviderImpl> m_workspace;
  std::shared_ptr<const StringResolver> m_resolver;
  std::unique_ptr<Dialogs> m_dialogs;
  std::shared_ptr<SketchWorkspaceController> m_controller;
  WorkspaceNavigationModel* m_navigation = nullptr;
  SketchGalleryModel* m_gallery = nullptr;
  QPointer<QQuickItem> m_context;
  Listenable m_changes;
  Listenable::ListenerId m_workspaceListener = 0;
  Listenable::ListenerId m_controllerListener = 0;
  Listenable::ListenerId m_editorListener = 0;
  std::shared_ptr<const RivuSketch> m_editorSketch;
  Clock* m_clock = nullptr;
};

}  // namespace trevix
