#pragma once

// The open preview resource in the chat (PreviewResourceContent.qml): the design reference page
// in the chat's theme, in the in-app browser on the preview stage's draggable phone. A change of
// theme is a new address, and with it a new page and a separately stored phone position. The
// page's address comes through a link provider that answers it at once, so the browser shows its
// own loading and failure layers; it cannot be dismissed.
//
// Lifetime: made for one chat page (a QObject child of it) over the account's resource selection,
// which it follows until it goes; it disposes its link provider and deletes its browser. The
// position registry is the engine's, shared. Runs on the UI event loop.

#include "base/async/stream.h"
#include "shell/views/preview_resource_surface.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class PreviewBrowserModel;
class PreviewLinkProviderImpl;
class PreviewPositionRegistry;
class PreviewResourceProviderImpl;
class PreviewStageModel;
class StringResolver;

class PreviewResourceContent final : public QObject, public PreviewResourceSurface {
  Q_OBJECT
  Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString address READ address NOTIFY changed)
  Q_PROPERTY(QString previewKey READ previewKey NOTIFY changed)
  Q_PROPERTY(double topPadding READ topPadding NOTIFY changed)
  Q_PROPERTY(QObject* stage READ stage CONSTANT)
  // The page's browser; null while closed or without an address (an empty device screen).
  Q_PROPERTY(QObject* browser READ browser NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QVariantMap metrics READ metrics CONSTANT)
  Q_PROPERTY(QUrl view READ view CONSTANT)

 public:
  struct Sources {
    Clock* clock = nullptr;
    std::shared_ptr<const StringResolver> resolver{};
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    std::function<QCoro::Task<bool>()> nativeBrowserAvailable{};
    std::shared_ptr<PreviewPositionRegistry> positions{};
    // The account's selection; none leaves the content closed.
    std::shared_ptr<PreviewResourceProviderImpl> resources{};
  };

  explicit PreviewResourceContent(Sources sources, QObject* parent = nullptr);
  ~PreviewResourceContent() override;

  bool wide() const { return m_wide; }
  void setWide(bool wide);
  bool interactive() const { return m_interactive; }
  void setInteractive(bool interactive);
  bool dark() const { return m_dark; }
  void setDark(bool dark);

  bool open() const;
  QString address() const { return QString::fromStdString(m_address); }
  QString previewKey() const;
  double topPadding() const { return m_wide ? 16 : 88; }
  QObject* stage() const;
  QObject* browser() const;
  QString title() const;
  static QVariantMap metrics();

  // PreviewResourceSurface
  std::optional<std::string> hostLabel() const override;
  Listenable& changes() override { return m_changes; }
  void close() override;
  QObject* viewObject() override { return this; }
  QUrl view() const override;

 Q_SIGNALS:
  void changed();

 private:
  void follow();
  void rebuildPage();
  void openPage();
  void updateBrowser();

  Sources m_sources;
  Listenable m_changes;
  std::uint64_t m_listener = 0;
  bool m_wide = false;
  bool m_interactive = false;
  bool m_dark = false;
  std::string m_address;
  PreviewStageModel* m_stage = nullptr;
  std::shared_ptr<PreviewLinkProviderImpl> m_link;
  QPointer<PreviewBrowserModel> m_browser;
};

}  // namespace trevix
