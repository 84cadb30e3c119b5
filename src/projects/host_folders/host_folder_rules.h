#pragma once

// The host folder picker's rules: the breadcrumbs of a listed path and which new-folder names
// stay inside the listed folder.

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct HostFolderCrumb {
  std::string label;
  std::string path;
  // The listed folder itself: emphasised and not tappable.
  bool current = false;
};

struct HostFolderRules {
  // "/" and then one crumb per non-empty segment, each with the path up to it.
  static std::vector<HostFolderCrumb> breadcrumbs(std::string_view path);
  // A trimmed name that names a folder directly inside the listed one: not empty, not "." or
  // "..", without "/" and without NUL.
  static bool isFolderName(std::string_view trimmedName);
};

}  // namespace trevix
