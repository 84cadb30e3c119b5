#pragma once

// The providers' own names and limits in one place: what to update when a vendor renames a model
// or changes a limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace trevix::agent_vendor {

// Vendor models per work tier.
struct TierModels {
  std::string_view best;
  std::string_view complex;
  std::string_view normal;
  std::string_view simple;
  std::string_view utility;
};
inline constexpr TierModels kClaudeModels{"claude-fable-5", "opus", "sonnet", "haiku", "haiku"};
inline constexpr TierModels kCodexModels{"gpt-5.6-sol", "gpt-5.6-sol", "gpt-5.6-terra",
                                         "gpt-5.6-luna", "gpt-5.4-mini"};

// Substrings of vendor model names (their families) and the tier they mean, tested in this order.
// The Codex tool's default family, "astra", is its most capable.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTierSubstrings{{
    {"fable", "best"},
    {"astra", "best"},
    {"sol", "complex"},
    {"opus", "complex"},
    {"terra", "normal"},
    {"sonnet", "normal"},
    {"luna", "simple"},
    {"haiku", "simple"},
    {"mini", "utility"},
}};

// The model a Codex collaboration mode names when a thread has none recorded.
inline constexpr std::string_view kCodexCollaborationFallbackModel = "gpt-5.4";

// Reasoning effort names offered per backend, in order.
inline constexpr std::array<std::string_view, 4> kClaudeEfforts{"low", "medium", "high", "max"};
inline constexpr std::array<std::string_view, 5> kCodexEfforts{"low", "medium", "high", "xhigh",
                                                               "ultra"};

// The Codex app-server handshake names us with this client information.
inline constexpr std::string_view kCodexClientName = "rivu";
inline constexpr std::string_view kCodexClientTitle = "Trevix Rivu";
inline constexpr std::string_view kCodexClientVersion = "1.0.0";

// What is kept of an agent tool's output: one line at most this long (a tool that writes without
// an end fails its run past it), and the last standard-error lines of a run.
inline constexpr std::size_t kMaxOutputLineBytes = 64 * 1024 * 1024;  // 64 MiB
inline constexpr std::size_t kKeptStandardErrorLines = 100;

// Limits of the Codex transports.
inline constexpr std::int64_t kCodexImageByteLimit = 20'971'520;         // 20 MiB
inline constexpr std::int64_t kCodexWebSocketMessageLimit = 16'777'216;  // 16 MiB

}  // namespace trevix::agent_vendor
