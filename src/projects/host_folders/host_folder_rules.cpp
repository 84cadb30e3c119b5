/*
 * Splits a host path into cumulative breadcrumbs and tests whether a typed name is a single path
 * segment.
 */
#include "projects/host_folders/host_folder_rules.h"

#include "base/text.h"

namespace trevix {

std::vector<HostFolderCrumb> HostFolderRules::breadcrumbs(std::string_view path) {
  std::vector<HostFolderCrumb> crumbs{{.label = "/", .path = "/", .current = false}};
  std::string prefix;
  // Empty parts are dropped, so "/a//b/" gives "/", "/a" and "/a/b", while "" and "/" give the
  // root crumb alone.
  for (const std::string& segment : text::split(path, '/', text::EmptyParts::drop)) {
    prefix += "/" + segment;
    crumbs.push_back({.label = segment, .path = prefix, .current = false});
  }
  crumbs.back().current = true;
  return crumbs;
}

bool HostFolderRules::isFolderName(std::string_view trimmedName) {
  if (trimmedName.empty() || trimmedName == "." || trimmedName == "..") return false;
  return trimmedName.find('/') == std::string_view::npos &&
         trimmedName.find('\0') == std::string_view::npos;
}

}  // namespace trevix
