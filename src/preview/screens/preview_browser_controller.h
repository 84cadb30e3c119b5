#pragma once

// The library's side of one native preview browser view of the host program: its calls go over
// the view's channel "velmora/preview-browser/<id>", and the view's events (started, finished,
// failed, close, pageReady) come back to the browser's state while it listens. isAvailable asks
// the plugin channel "velmora/preview-browser" whether the program has the view at all.
//
// Lifetime: held by std::shared_ptr by the browser's model and its state; close() stops the
// events and tells the view "dispose". It holds the hub and the state weakly. Runs on the UI
// event loop.

#include "preview/screens/preview_browser_surface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace trevix {

class BrowserState;
class ChannelHub;

class PreviewBrowserController final : public PreviewBrowserSurface {
 public:
  static constexpr const char* kPluginChannel = "velmora/preview-browser";

  // The plugin's answer as a bool (absent is false); a program without the plugin gives false,
  // any other failure is passed on.
  static QCoro::Task<bool> isAvailable(std::weak_ptr<ChannelHub> hub);

  PreviewBrowserController(std::weak_ptr<ChannelHub> hub, std::int64_t viewId);
  ~PreviewBrowserController() override;
  PreviewBrowserController(const PreviewBrowserController&) = delete;
  PreviewBrowserController& operator=(const PreviewBrowserController&) = delete;

  const std::string& channelName() const { return m_channel; }
  // The view's events go to `state` from now on, until close().
  void listen(std::weak_ptr<BrowserState> state);
  void close();

  QCoro::Task<void> loadRequest(std::string url) override;
  QCoro::Task<void> runJavaScript(std::string script) override;
  QCoro::Task<Value> evaluate(std::string script) override;
  void setPhotoAccessEnabled(bool enabled) override;
  void setPageZoom(double zoom) override;
  void setBackgroundColor(const QColor&) override {}

 private:
  void sendQuietly(std::string method, Value argument) const;

  std::weak_ptr<ChannelHub> m_hub;
  std::string m_channel;
  bool m_listening = false;
  bool m_closed = false;
};

}  // namespace trevix
