#pragma once

// The engine's error view: shown in place of a view that failed to build, and of the whole
// window when start-up failed. It shows the unknown-failure text, and each view gets a fresh key
// so that two failures are two views. One per engine.
//
// A view's build failure shows no details. A failed start-up also shows the failure's own text
// beneath: what could not start is then the user's machine (a data folder that is a file, a home
// that cannot be written), and only that text says which path and why.

#include "quilm/text/string_value.h"

#include <cstdint>
#include <exception>
#include <string>

namespace trevix {

struct FailureView {
  StringValue message;
  std::uint64_t key = 0;
  // The failure's own text; empty for a view's build failure.
  std::string detail;
};

class FailurePresentation {
 public:
  void install() { m_installed = true; }
  bool isInstalled() const { return m_installed; }

  // The failure's details are ignored on purpose.
  FailureView errorView();
  // The view of a failed start-up: the same text, with the failure's own beneath.
  FailureView startupFailureView(const std::exception_ptr& failure);

 private:
  bool m_installed = false;
  std::uint64_t m_lastKey = 0;
};

}  // namespace trevix
