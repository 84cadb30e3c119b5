#pragma once

// A sheet presenter for tests: it keeps the sheets it shows as a stack and closes the top one when
// asked. With `deferClosing` set, a close takes effect only at settle(), as a navigator that
// animates its sheet away would.

#include "agents/availability/agent_sheet_presenter.h"

#include <vector>

namespace trevix::test {

class RecordingSheetPresenter final : public AgentSheetPresenter {
 public:
  Future<void> showComposerSettingsSheet(AgentPresetSheet sheet) override {
    shown.push_back(sheet);
    open.push_back(Completer<void>());
    return open.back().future();
  }
  void closeTopRouteIfPossible() override {
    ++closeRequests;
    if (open.empty()) return;
    Completer<void> top = open.back();
    open.pop_back();
    if (deferClosing) {
      closing.push_back(top);
    } else {
      top.complete();
    }
  }

  // Closes every open sheet, as the user dismissing it would.
  void dismissAll() {
    std::vector<Completer<void>> all = std::move(open);
    open.clear();
    for (auto& sheet : all) sheet.complete();
  }
  void settle() {
    std::vector<Completer<void>> all = std::move(closing);
    closing.clear();
    for (auto& sheet : all) sheet.complete();
  }

  bool deferClosing = false;
  std::vector<AgentPresetSheet> shown;
  std::vector<Completer<void>> open;
  std::vector<Completer<void>> closing;
  int closeRequests = 0;
};

}  // namespace trevix::test
