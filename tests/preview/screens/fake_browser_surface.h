#pragma once

// A page view for the preview browser's state under test: it records what it is told and
// answers each readiness probe when the test says so.

#include "base/async/future.h"
#include "base/error.h"
#include "preview/screens/preview_browser_surface.h"

#include <deque>
#include <string>
#include <vector>

namespace trevix::test {

class FakeBrowserSurface final : public PreviewBrowserSurface {
 public:
  QCoro::Task<void> loadRequest(std::string url) override {
    loads.push_back(url);
    if (failLoads) throw Error("load_failed", "The page could not be loaded.");
    co_return;
  }
  QCoro::Task<void> runJavaScript(std::string script) override {
    scripts.push_back(std::move(script));
    co_return;
  }
  QCoro::Task<Value> evaluate(std::string) override {
    probes.emplace_back();
    const Future<Value> answer = probes.back().future();
    co_return co_await answer;
  }
  void setPhotoAccessEnabled(bool enabled) override { photoAccess.push_back(enabled); }
  void setPageZoom(double zoom) override { zooms.push_back(zoom); }
  void setBackgroundColor(const QColor& color) override { backgrounds.push_back(color); }

  // Answers the oldest probe still waiting; false when none waits.
  bool answer(int state) {
    while (!probes.empty()) {
      Completer<Value> next = probes.front();
      probes.pop_front();
      if (!next.isCompleted()) {
        next.complete(Value(state));
        return true;
      }
    }
    return false;
  }
  std::size_t waitingProbes() const {
    std::size_t waiting = 0;
    for (const auto& probe : probes) waiting += probe.isCompleted() ? 0 : 1;
    return waiting;
  }
  bool ranScript(const std::string& script) const {
    for (const auto& ran : scripts) {
      if (ran == script) return true;
    }
    return false;
  }

  std::vector<std::string> loads;
  std::vector<std::string> scripts;
  std::deque<Completer<Value>> probes;
  std::vector<bool> photoAccess;
  std::vector<double> zooms;
  std::vector<QColor> backgrounds;
  bool failLoads = false;
};

}  // namespace trevix::test
