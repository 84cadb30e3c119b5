#pragma once

// Dark or light: the user's override while the system brightness stays as it was, else the
// system's. Lives as long as the window's lifecycle container; UI loop only.

#include "base/async/listenable.h"

#include <optional>
#include <string_view>

namespace trevix {

class AppearanceProvider : public Listenable {
 public:
  virtual bool isDark() const = 0;
  // A change of the system brightness discards the user's override.
  virtual void updateSystemBrightness(bool dark) = 0;
  // Overrides with the opposite of what is shown now.
  virtual void toggle() = 0;
};

class AppearanceProviderImpl final : public AppearanceProvider {
 public:
  AppearanceProviderImpl(bool systemDark, std::optional<bool> userOverride);

  bool isDark() const override { return m_userOverride.value_or(m_systemDark); }
  void updateSystemBrightness(bool dark) override;
  void toggle() override;

 private:
  bool m_systemDark;
  std::optional<bool> m_userOverride;
};

struct AppearanceTheme {
  // The launch address's "trevixTheme": "dark" gives true, "light" false (exactly, in lower
  // case); anything else or no such parameter gives absent.
  static std::optional<bool> preferenceForUri(std::string_view address);
};

}  // namespace trevix
