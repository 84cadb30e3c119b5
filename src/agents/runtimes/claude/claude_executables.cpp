/*
 * Finds the Claude command-line executable by trying places in a fixed order and taking the first
 * hit: a configured path, the usual install locations, the newest copy bundled under the home
 * directory, then the bare name. Variables are read through a lookup function, which the overload
 * without arguments binds to the process environment.
 */
#include "agents/runtimes/claude/claude_executables.h"

#include "base/text.h"

#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace fs = std::filesystem;

std::string ClaudeExecutables::resolveClaudeExecutable() {
  return resolveClaudeExecutable([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

std::string ClaudeExecutables::resolveClaudeExecutable(const VariableLookup& variable) {
  const std::string configured = text::trim(variable("TREVIX_RIVU_CLAUDE_EXECUTABLE").value_or(""));
  // An explicit setting wins and is returned without checking that the file exists.
  if (!configured.empty()) return configured;
  std::error_code error;
  const std::string home = text::trim(variable("HOME").value_or(""));
  std::vector<std::string> candidates;
  if (!home.empty()) {
    candidates = {home + "/.local/bin/claude", home + "/.claude/local/claude"};
  }
  candidates.insert(candidates.end(), {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"});
  for (const auto& candidate : candidates) {
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  if (!home.empty()) {
    if (auto bundled = newestBundledClaudeExecutable(home)) return *bundled;
  }
  return "claude";
}

std::optional<std::string> ClaudeExecutables::newestBundledClaudeExecutable(
    const std::string& home) {
  const fs::path root = fs::path(home) / "Library/Application Support/Claude/claude-rivu";
  std::optional<std::string> best;
  std::vector<long> bestVersion;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    // Symlinks are skipped before the directory test, which would follow them.
    if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
    const auto version = parsedVersion(entry.path().filename().string());
    if (!version) continue;
    const fs::path candidate = entry.path() / "claude.app/Contents/MacOS/claude";
    if (!fs::is_regular_file(candidate, error)) continue;
    // Directory order is unspecified, so every entry is compared; of equal versions the first one
    // met stays.
    if (!best || compareVersions(*version, bestVersion) > 0) {
      best = candidate.string();
      bestVersion = *version;
    }
  }
  return best;
}

// Accepts number parts only, so "1.2.0-beta" is no version. The 15-digit limit keeps stol within a
// 64-bit long.
std::optional<std::vector<long>> ClaudeExecutables::parsedVersion(std::string_view text) {
  std::vector<long> parts;
  for (const auto& part : text::split(text, '.')) {
    const std::string trimmed = text::trim(part);
    if (trimmed.empty() || trimmed.find_first_not_of("0123456789") != std::string::npos ||
        trimmed.size() > 15) {
      return std::nullopt;
    }
    parts.push_back(std::stol(trimmed));
  }
  return parts;
}

// Compares numerically, so 1.10 is newer than 1.9, which text order would reverse. When the common
// parts agree the longer one is newer: 1.2 comes before 1.2.0.
int ClaudeExecutables::compareVersions(const std::vector<long>& a, const std::vector<long>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace trevix
