#pragma once

// The selected project's preview full screen over the workspace, for compact windows: the page in
// the in-app browser with no chrome, the loading surface until it is loaded, a failure cover with
// a retry, left by three quick taps anywhere (or the page's own request) and a confirmation. It
// is shown and hidden, never rebuilt: a hidden preview keeps its link and its page.
//
// Lifetime: a child of the panel's scope, made for one project and deleted with it; its link
// provider and browser go with it. Runs on the UI event loop.

#include "base/async/stream.h"
#include "preview/screens/preview_tap_sequence.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>

namespace trevix {

class ChannelHub;
class Clock;
class PreviewBrowserModel;
class PreviewLinkProviderImpl;
class StringResolver;
class StringValue;

class FullscreenProjectPreview final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QObject* browser READ browser NOTIFY changed)
  Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY changed)
  Q_PROPERTY(QString loadingLabel READ loadingLabel NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool confirmingExit READ confirmingExit NOTIFY changed)
  Q_PROPERTY(QVariantMap labels READ labels CONSTANT)

 public:
  struct Sources {
    Clock* clock = nullptr;
    std::shared_ptr<const StringResolver> resolver{};
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    std::function<QCoro::Task<bool>()> nativeBrowserAvailable{};
    std::weak_ptr<ChannelHub> channels{};
    std::function<QCoro::Task<std::string>()> createLink{};
    std::optional<Stream<std::string>> progress{};
  };

  explicit FullscreenProjectPreview(Sources sources, QObject* parent = nullptr);
  ~FullscreenProjectPreview() override;

  bool shown() const { return m_shown; }
  QObject* browser() const;
  bool loadingShown() const;
  QString loadingLabel() const;
  bool failed() const;
  bool confirmingExit() const { return m_confirmingExit; }
  QVariantMap labels() const;

  Q_INVOKABLE void show();
  // The exit sheet's answer: true leaves the preview.
  Q_INVOKABLE void answerExit(bool confirmed);
  Q_INVOKABLE void retry();
  // The presses seen over the page, in the window's logical pixels; they stay the page's.
  Q_INVOKABLE void pointerDown(int pointer, double x, double y);
  Q_INVOKABLE void pointerUp(int pointer, double x, double y);
  Q_INVOKABLE void pointerCancel(int pointer);

  // Three taps, the page's close request, or the hint's exit option: asks to confirm.
  void requestClose();
  void close();

 Q_SIGNALS:
  void changed();

 private:
  void followLink();
  QString resolved(const StringValue& value) const;

  Sources m_sources;
  bool m_shown = false;
  bool m_confirmingExit = false;
  std::optional<bool> m_pageLoading;
  std::uint64_t m_generation = 0;
  PreviewTapSequence m_taps;
  std::shared_ptr<PreviewLinkProviderImpl> m_link;
  QPointer<PreviewBrowserModel> m_browser;
};

}  // namespace trevix
