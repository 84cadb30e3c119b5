#pragma once

// The right panel's Preview tab for QML (RightPanelPreview.qml): the selected project's panel
// preview provider, the page's browser in the phone frame, the landing over it until the page
// is ready, reload, and the phone-link control. A change of project makes a new provider and
// browser; the tab stays mounted while another is shown, so a loaded page survives.
//
// Lifetime: made by the composition's preview pane for one account graph, a child of the
// workspace; it disposes its providers when it goes. Deferred page reports are dropped unless
// the address and reload generation they were made for are still current. Runs on the UI event
// loop.

#include "base/async/stream.h"
#include "preview/launch/preview_launch_issue_resolver.h"
#include "preview/screens/preview_loading_palette_scope.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChannelHub;
class Clock;
class DebugLog;
class FullscreenProjectPreview;
class PanelPreviewProviderImpl;
class PreferencesStore;
class PreviewDismissHintSheet;
class ProjectPreviewScope;
class PreviewBrowserModel;
class PreviewLinkProviderImpl;
class StringResolver;
class StringValue;
class Timer;

class RightPanelPreview final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString projectId READ projectId WRITE setProjectId NOTIFY changed)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QString containerKey READ containerKey NOTIFY changed)
  Q_PROPERTY(QString stage READ stage NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString action READ action NOTIFY changed)
  Q_PROPERTY(bool landingShown READ landingShown NOTIFY changed)
  Q_PROPERTY(QObject* browser READ browser NOTIFY changed)
  Q_PROPERTY(bool setupEnabled READ setupEnabled NOTIFY changed)
  Q_PROPERTY(bool setupShown READ setupShown NOTIFY changed)
  Q_PROPERTY(QString setupNote READ setupNote NOTIFY changed)
  Q_PROPERTY(bool canReload READ canReload NOTIFY changed)
  Q_PROPERTY(bool linkControl READ linkControl NOTIFY changed)
  Q_PROPERTY(bool copyEnabled READ copyEnabled NOTIFY changed)
  Q_PROPERTY(QString copyLabel READ copyLabel NOTIFY changed)
  Q_PROPERTY(QString copyDescription READ copyDescription NOTIFY changed)
  Q_PROPERTY(bool stopShown READ stopShown NOTIFY changed)
  Q_PROPERTY(bool stopEnabled READ stopEnabled NOTIFY changed)
  // The fixed labels by name, read once by the view.
  Q_PROPERTY(QVariantMap labels READ labels CONSTANT)
  // The views' measures by name.
  Q_PROPERTY(QVariantMap metrics READ metrics CONSTANT)
  // The selected project's fullscreen preview, which the compact window's Preview button opens,
  // and its view; null without a project.
  Q_PROPERTY(QObject* fullscreen READ fullscreen NOTIFY changed)
  Q_PROPERTY(QUrl fullscreenView READ fullscreenView CONSTANT)
  // Whether the window is compact (no Preview tab, the Preview button instead).
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
  // The project's colour for the loading views; transparent without one.
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  // The dismiss hint asked for outside the fullscreen preview (a PreviewDismissHintSheet), and
  // its view.
  Q_PROPERTY(QObject* hint READ hint CONSTANT)
  Q_PROPERTY(QUrl hintView READ hintView CONSTANT)
  // The compact window's Preview button (ProjectPreviewButton.qml), its measures and icons by
  // name, and its title.
  Q_PROPERTY(QUrl buttonView READ buttonView CONSTANT)
  Q_PROPERTY(QVariantMap buttonValues READ buttonValues CONSTANT)
  Q_PROPERTY(QString buttonTitle READ buttonTitle CONSTANT)

 public:
  struct Sources {
    Clock* clock = nullptr;
    std::shared_ptr<const StringResolver> resolver{};
    DebugLog* log = nullptr;
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    std::function<QCoro::Task<bool>()> nativeBrowserAvailable{};
    // Where the native browser view is made.
    std::weak_ptr<ChannelHub> channels{};
    // The embedded preview link of a project: a local address for this browser; none leaves the
    // panel waiting.
    std::function<QCoro::Task<std::string>(std::string projectId)> prepareLink{};
    std::function<std::optional<Stream<std::string>>(std::string projectId)> phases{};
    std::function<QCoro::Task<void>(std::string projectId, PreviewLaunchFailure failure)>
        reportFailure{};
    std::function<QCoro::Task<void>(std::string projectId, std::string text)> sendMainChatMessage{};
    // The shareable phone link and its stop; without them the panel has no link control.
    std::function<QCoro::Task<std::string>(std::string projectId)> createLink{};
    std::function<QCoro::Task<void>(std::string projectId)> stopLink{};
    // Puts a text on the clipboard; the system clipboard when empty.
    std::function<void(const std::string&)> copyText{};
    // The project's colour, and whether it updates its previews automatically (which builds
    // the compact window's fullscreen preview ahead of time).
    std::function<std::optional<QColor>(std::string projectId)> projectAccent{};
    std::function<bool(std::string projectId)> autoUpdatesPreviews{};
    // The user's preferences, where the dismiss hint's suppression is kept.
    std::shared_ptr<PreferencesStore> preferences{};
  };

  explicit RightPanelPreview(Sources sources, QObject* parent = nullptr);
  ~RightPanelPreview() override;

  const Sources& sources() const { return m_sources; }

  QString projectId() const { return QString::fromStdString(m_projectId); }
  void setProjectId(const QString& projectId);
  bool shown() const { return m_shown; }
  void setShown(bool shown);
  bool interactive() const { return m_interactive; }
  void setInteractive(bool interactive);
  bool dark() const { return m_dark; }
  void setDark(bool dark);

  QString containerKey() const;
  QString stage() const;
  QString title() const;
  QString status() const;
  QString mode() const;
  QString action() const;
  bool landingShown() const;
  QObject* browser() const;
  bool setupEnabled() const;
  bool setupShown() const;
  QString setupNote() const;
  bool canReload() const;
  bool linkControl() const { return m_link != nullptr; }
  bool copyEnabled() const;
  QString copyLabel() const;
  QString copyDescription() const;
  bool stopShown() const;
  bool stopEnabled() const;
  QVariantMap labels() const;
  static QVariantMap metrics();

  QObject* fullscreen() const;
  static QUrl fullscreenView();
  // Shows the project's fullscreen preview; nothing without a project or a prepare callback.
  Q_INVOKABLE void openFullscreen();
  // Drops the fullscreen preview (its link was stopped); the next open builds a new one.
  void forgetFullscreen();
  bool compact() const { return m_compact; }
  void setCompact(bool compact);
  QColor accent() const;
  QObject* hint() const;
  static QUrl hintView();
  static QUrl buttonView();
  static QVariantMap buttonValues();
  QString buttonTitle() const;
  // The dismiss hint over the workspace, unless it is suppressed; ends when it was answered.
  QCoro::Task<void> showDismissHint();
  // The project's record changed (its colour, whether it updates its previews): reads them again.
  void projectChanged();

  Q_INVOKABLE void reload();
  Q_INVOKABLE void requestSetup();
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void stopLink();
  // The phone's scale for the space it is given.
  Q_INVOKABLE double phoneScale(double width, double height) const;
  Q_INVOKABLE void setPageScale(double scale);

 Q_SIGNALS:
  void changed();

 private:
  void rebuildProvider();
  void openOnce();
  void prepareAhead();
  std::function<QCoro::Task<std::string>()> prepareCallback() const;
  void dropBrowser();
  void followProvider();
  void afterFrame(std::function<void(RightPanelPreview&)> step);
  void pageLoadingReported(bool loading);
  void pageReadyReported();
  QString resolved(const StringValue& value) const;

  Sources m_sources;
  std::string m_projectId;
  bool m_shown = false;
  bool m_interactive = false;
  bool m_dark = false;
  std::shared_ptr<PanelPreviewProviderImpl> m_provider;
  // Whether the provider was opened: the first time the tab shows for this project.
  bool m_opened = false;
  std::shared_ptr<PreviewLinkProviderImpl> m_link;
  QPointer<PreviewBrowserModel> m_browser;
  QPointer<ProjectPreviewScope> m_scope;
  PreviewLoadingPaletteScope m_palette;
  QPointer<PreviewDismissHintSheet> m_hint;
  bool m_compact = false;
  std::int64_t m_browserGeneration = -1;
  std::optional<bool> m_pageLoading;
  double m_pageScale = 1;
  std::vector<std::unique_ptr<Timer>> m_frameSteps;
};

}  // namespace trevix
