#pragma once

// The settings document that confines a workspace-write Claude session to its ticket worktree:
// the tool's operating-system sandbox is required, and the worktree's Git metadata (a linked
// worktree's shared repository included) is denied to writes and edits.

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ClaudeWorkspaceSandboxSettings {
 public:
  static constexpr const char* kMinimumVersion = "2.1.228";

  // Compact JSON; throws AgentStateError when the worktree cannot be isolated.
  static std::string encodedFor(std::string_view worktreePath);
  // Resolved absolute paths, in order, without duplicates.
  static std::vector<std::string> resolveGitMetadataPaths(const std::string& resolvedRoot);
  // Whether a `--version` answer (standard output and error) names a version new enough.
  static bool versionSupportsWorkspaceWrite(int exitCode, std::string_view versionOutput);
};

}  // namespace trevix
