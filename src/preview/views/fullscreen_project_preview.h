#pragma once

// The selected project's preview full screen over the workspace, for compact windows: the page in
// the in-app browser with no chrome, the loading surface until it is loaded, a failure cover with
// a retry, left by three quick taps anywhere (or the page's own request) and a confirmation. It
// is shown and hidden, never rebuilt: a hidden preview keeps its link and its page. It asks for
// its link as soon as it is made, so one made ahead of time is prepared while hidden. The first
// time the page is ready in a showing, a hint explains the way out, until the user asks never to
// see it again.
//
// Lifetime: the entry of a project's ProjectPreviewScope, deleted with it or when the scope
// forgets it; its link provider and browser go with it. Pending hints and exits of an older
// showing (its generation) do nothing. Runs on the UI event loop.

#include "base/async/stream.h"
#include "preview/screens/preview_link_lifecycle_binding.h"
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
class DebugLog;
class PreferencesStore;
class PreviewBrowserModel;
class PreviewDismissHintSheet;
class PreviewLinkProviderImpl;
class StringResolver;
class StringValue;
class Timer;

class FullscreenProjectPreview final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QObject* browser READ browser NOTIFY changed)
  Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY changed)
  Q_PROPERTY(QString loadingLabel READ loadingLabel NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool confirmingExit READ confirmingExit NOTIFY changed)
  // The dismiss hint's sheet (a PreviewDismissHintSheet) over this preview.
  Q_PROPERTY(QObject* hint READ hint CONSTANT)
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
    // The user's preferences, where the hint's suppression is kept; none reads as not
    // suppressed and fails to save.
    std::shared_ptr<PreferencesStore> preferences{};
    DebugLog* log = nullptr;
    // The scope's close, once a request to leave was confirmed; none only hides.
    std::function<void()> onClose{};
  };

  explicit FullscreenProjectPreview(Sources sources, QObject* parent = nullptr);
  ~FullscreenProjectPreview() override;

  bool shown() const { return m_shown; }
  QObject* browser() const;
  bool loadingShown() const;
  QString loadingLabel() const;
  bool failed() const;
  bool confirmingExit() const { return m_confirmingExit; }
  QObject* hint() const;
  QVariantMap labels() const;

  // Whether the scope shows it now (its interactive input); hiding invalidates pending hints and
  // exits and re-arms the hint.
  void setShown(bool shown);
  // The exit sheet's answer: true leaves the preview.
  Q_INVOKABLE void answerExit(bool confirmed);

  Q_INVOKABLE void retry();
  // The presses seen over the page, in the window's logical pixels; they stay the page's.
  Q_INVOKABLE void pointerDown(int pointer, double x, double y);
  Q_INVOKABLE void pointerUp(int pointer, double x, double y);
  Q_INVOKABLE void pointerCancel(int pointer);

  // Three taps, the page's close request, or the hint's exit option: asks to confirm.
  void requestClose();

 Q_SIGNALS:
  void changed();

 private:
  void followLink();
  void pageReady();
  void scheduleHint();
  // Whether a sheet lies over the page (the preview's route is not the current one).
  bool covered() const;
  PreviewLinkLifecycleBinding::Inputs bindingInputs() const;
  QString resolved(const StringValue& value) const;

  Sources m_sources;
  bool m_shown = false;
  bool m_confirmingExit = false;
  // The page reported ready in this showing; the hint was queued, or offered, in it.
  bool m_ready = false;
  bool m_hintScheduled = false;
  bool m_hintShown = false;
  QPointer<PreviewDismissHintSheet> m_hint;
  std::unique_ptr<Timer> m_hintFrame;
  std::optional<bool> m_pageLoading;
  std::uint64_t m_generation = 0;
  PreviewTapSequence m_taps;
  std::shared_ptr<PreviewLinkProviderImpl> m_link;
  std::shared_ptr<PreviewLinkLifecycleBinding> m_binding;
  QPointer<PreviewBrowserModel> m_browser;
};

}  // namespace trevix
