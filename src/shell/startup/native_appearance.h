#pragma once

// Keeps the native window background in step with the theme: the platform hears of a change of
// the dark flag only, never of a repeat.

#include <functional>
#include <optional>
#include <string>

namespace trevix {

class NativeAppearance {
 public:
  static constexpr const char* kDarkBackground = "#0F0F0F";
  static constexpr const char* kLightBackground = "#EFEFEF";

  // Given the background colour and the dark flag; not awaited. The default is the platform's.
  using PlatformCall = std::function<void(std::string backgroundColor, bool dark)>;

  explicit NativeAppearance(PlatformCall platform = {});

  void synchronize(bool dark);

 private:
  PlatformCall m_platform;
  std::optional<bool> m_dark;
};

}  // namespace trevix
