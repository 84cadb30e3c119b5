#pragma once

// The engine's error view: shown in place of a view that failed to build, and of the whole
// window when start-up failed. It shows the unknown-failure text only, never the failure's
// details, and each view gets a fresh key so that two failures are two views. One per engine.

#include "quilm/text/string_value.h"

#include <cstdint>

namespace trevix {

struct FailureView {
  StringValue message;
  std::uint64_t key = 0;
};

class FailurePresentation {
 public:
  void install() { m_installed = true; }
  bool isInstalled() const { return m_installed; }

  // The failure's details are ignored on purpose.
  FailureView errorView();

 private:
  bool m_installed = false;
  std::uint64_t m_lastKey = 0;
};

}  // namespace trevix
