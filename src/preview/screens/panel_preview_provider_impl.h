#pragma once

// Prepares the preview address through the shell's callback, follows the opening phases,
// recognises setup problems, reports launch failures (never a host that is merely unavailable)
// and asks the project's Main Chat to set the preview up. A failure after a page was shown
// leaves the page as it is.
//
// Lifetime: held by std::shared_ptr (make) by the panel's container and disposed with it; its
// preparations, reports and the setup request hold only a weak pointer and end without notifying
// once it is disposed. Runs on the UI event loop.

#include "base/async/stream.h"
#include "preview/screens/panel_preview_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class DebugLog;

class PanelPreviewProviderImpl final : public PanelPreviewProvider,
                                       public std::enable_shared_from_this<PanelPreviewProviderImpl> {
 public:
  struct Callbacks {
    std::function<QCoro::Task<std::string>()> prepareLink{};
    std::function<QCoro::Task<void>(PreviewLaunchFailure)> reportFailure{};
    std::function<QCoro::Task<void>(std::string)> sendMainChatMessage{};
    std::optional<Stream<std::string>> phases{};
    DebugLog* log = nullptr;
  };

  // `hasProject` false: the panel has no project to show.
  static std::shared_ptr<PanelPreviewProviderImpl> make(Callbacks callbacks, bool hasProject);
  ~PanelPreviewProviderImpl() override;

  PanelPreviewState state() const override;
  void open() override;
  Future<std::optional<std::string>> prepare() override;
  void reload() override;
  QCoro::Task<std::string> recover() override;
  void resume() override;
  void setPageReady(bool ready) override;
  void requestSetup(std::string message) override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

 private:
  PanelPreviewProviderImpl(Callbacks callbacks, bool hasProject);

  void announce();
  static QCoro::Task<void> prepareCurrent(std::weak_ptr<PanelPreviewProviderImpl> weak,
                                          Completer<std::optional<std::string>> done);
  static QCoro::Task<void> report(std::weak_ptr<PanelPreviewProviderImpl> weak,
                                  PreviewLaunchFailure failure, std::int64_t attempt);
  static QCoro::Task<void> sendSetup(std::weak_ptr<PanelPreviewProviderImpl> weak,
                                     std::string message);

  Callbacks m_callbacks;
  StreamSubscription m_phases;
  PanelPreviewStage m_stage;
  std::optional<std::string> m_phase;
  std::optional<std::string> m_url;
  std::optional<PreviewLaunchIssue> m_issue;
  std::optional<std::string> m_errorText;
  bool m_pageReady = false;
  bool m_preparing = false;
  bool m_disposed = false;
  std::int64_t m_attempt = 0;
  std::int64_t m_reloadGeneration = 0;
  Future<std::optional<std::string>> m_inFlight;
  PanelPreviewSendState m_setupSendState = PanelPreviewSendState::idle;
};

}  // namespace trevix
