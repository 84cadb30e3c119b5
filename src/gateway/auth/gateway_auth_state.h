#pragma once

#include "base/enum_names.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class GatewayAuthPhase { idle, authenticated };

template <>
struct EnumNames<GatewayAuthPhase> {
  static constexpr std::string_view type = "GatewayAuthPhase";
  static constexpr std::array<std::string_view, 2> names = {"idle", "authenticated"};
};

// The sign-in as screens see it. The idle state carries neither name nor e-mail.
struct GatewayAuthState {
  GatewayAuthPhase phase = GatewayAuthPhase::idle;
  std::optional<std::string> displayName;
  std::optional<std::string> email;

  static GatewayAuthState idle() { return {}; }
  bool isAuthenticated() const { return phase == GatewayAuthPhase::authenticated; }

  friend bool operator==(const GatewayAuthState&, const GatewayAuthState&) = default;
};

}  // namespace trevix
