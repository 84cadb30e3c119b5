#pragma once

// The state behind the right panel's Preview tab: the stage of the selected project's preview,
// its address, opening phase and launch issue, whether the page is ready, the reload generation
// that keys the browser, and the Main Chat setup request. Runs on the UI event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "preview/launch/preview_launch_issue_resolver.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// `unsupported` (a preview inside a preview) is shown but never entered by the provider.
enum class PanelPreviewStage { unavailable, waiting, opening, ready, setupRequired, failed, unsupported };

enum class PanelPreviewSendState { idle, sending, sent, failed };

struct PanelPreviewState {
  PanelPreviewStage stage = PanelPreviewStage::unavailable;
  bool preparing = false;
  std::optional<std::string> phase{};
  std::optional<std::string> url{};
  std::optional<PreviewLaunchIssue> issue{};
  bool pageReady = false;
  std::int64_t reloadGeneration = 0;
  PanelPreviewSendState sendState = PanelPreviewSendState::idle;
};

class PanelPreviewProvider : public Listenable {
 public:
  ~PanelPreviewProvider() override = default;

  virtual PanelPreviewState state() const = 0;
  virtual void open() = 0;
  // The address, or none; concurrent callers share one preparation.
  virtual Future<std::optional<std::string>> prepare() = 0;
  virtual void reload() = 0;
  // The browser's recovery: the address, or a failure with the last preparation's error text.
  virtual QCoro::Task<std::string> recover() = 0;
  // The panel became visible.
  virtual void resume() = 0;
  virtual void setPageReady(bool ready) = 0;
  virtual void requestSetup(std::string message) = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
