#pragma once

// The AI mode sheet's provider over the opener's callbacks.
//
// Lifetime: made by the sheet for as long as it is open and disposed with it; the callbacks are
// the opener's and are called synchronously, on the engine's event loop.

#include "models/rivu_ticket_work_profile.h"
#include "preferences/ai_mode/ai_mode_provider.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AiModeProviderImpl final : public AiModeProvider {
 public:
  // A model (a tier word or a model id), the fast flag and a reasoning effort.
  using OnModel = std::function<void(std::string model, bool fast, std::string reasoning)>;
  using OnFast = std::function<void(bool fast)>;
  using OnBackend = std::function<void(std::string backend)>;

  struct Inputs {
    int presetIndex = 2;
    bool fast = false;
    std::optional<std::string> backend;
    OnModel onModel;
    OnFast onFast;
    // None: the sheet offers no backend choice.
    OnBackend onBackend;
    // One per stop; none where nothing complete is saved.
    std::vector<std::optional<RivuWorkTierAssignment>> savedAssignments;
  };

  explicit AiModeProviderImpl(Inputs inputs);

  int presetIndex() const override { return m_presetIndex; }
  bool fast() const override { return m_fast; }
  std::optional<std::string> backend() const override { return m_backend; }
  bool choosesBackend() const { return static_cast<bool>(m_onBackend); }
  void selectPreset(int index) override;
  void applyPreset(int index) override;
  void selectBackend(std::string backend) override;
  void toggleFast() override;

 private:
  int m_presetIndex;
  bool m_fast;
  std::optional<std::string> m_backend;
  OnModel m_onModel;
  OnFast m_onFast;
  OnBackend m_onBackend;
  std::vector<std::optional<RivuWorkTierAssignment>> m_savedAssignments;
};

}  // namespace trevix
