#pragma once

// The program's preview windows and web pages: title-less Qt Quick windows framed by the preview
// startup view, that move and resize themselves (the 8-point margins and the corners of the
// toolbar and of the device resize, the toolbar's grip and the device's bezel drag; frames are
// kept on screen), holding a Qt WebEngine page from the web-view layer in the device's screen.
//
// Lifetime: one factory per process, made after the application object and destroyed before
// it; windows and pages live while their records hold them. GUI thread only.

#include "web/web_preview_surfaces.h"

#include <memory>

class QQmlEngine;

namespace trevix {

class Clock;
class WebProfiles;

class QuickPreviewWindows final : public PreviewWindowFactory {
 public:
  explicit QuickPreviewWindows(Clock& clock);
  ~QuickPreviewWindows() override;

  std::shared_ptr<PreviewWindowSurface> newWindow(const PreviewWindowSetup& setup) override;
  std::shared_ptr<WebPreviewPage> newPage(const WebPageSetup& setup,
                                          WebPageListener& listener) override;

  std::size_t profileCount() const;

 private:
  Clock& m_clock;
  std::unique_ptr<QQmlEngine> m_engine;
  std::unique_ptr<WebProfiles> m_profiles;
};

}  // namespace trevix
