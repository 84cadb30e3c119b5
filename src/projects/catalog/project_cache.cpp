/*
 * Translates between the catalog's confirmed state and its map in the client cache. Reading is
 * tolerant: a cache that is no object, a missing entry or a map that fails to decode yields fewer
 * projects or an empty id, not an Error.
 */
#include "projects/catalog/project_cache.h"

#include "base/error.h"
#include "projects/catalog/project_catalog_state.h"

namespace trevix {

namespace {

std::optional<RivuProject> decodedProject(const Value& map) {
  if (!map.is_object()) return std::nullopt;
  // Only an Error marks an entry as unusable; other exceptions reach the caller.
  try {
    return RivuProject::fromMap(map);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Value ProjectCache::encode(const ProjectCatalogState& confirmed) {
  Value projects = Value::array();
  for (const RivuProject& project : confirmed.projects) projects.push_back(project.toMap());
  const std::optional<RivuProject> selected = confirmed.project();
  Value cache = Value::object();
  cache["projects"] = std::move(projects);
  cache["selectedProjectId"] = confirmed.selectedProjectId();
  cache["project"] = selected ? selected->toMap() : Value();
  return cache;
}

std::vector<RivuProject> ProjectCache::projects(const Value& cache) {
  std::vector<RivuProject> projects;
  if (!cache.is_object()) return projects;
  const auto list = cache.find("projects");
  if (list != cache.end() && list->is_array()) {
    for (const Value& entry : *list) {
      if (auto project = decodedProject(entry)) projects.push_back(std::move(*project));
    }
  }
  const auto selected = cache.find("project");
  if (selected == cache.end()) return projects;
  // The null that encode writes without a selection is no object, so the list stays as it is.
  const std::optional<RivuProject> project = decodedProject(*selected);
  if (!project) return projects;
  bool replaced = false;
  for (RivuProject& entry : projects) {
    // The loop goes on after a match, so duplicates of the id are replaced too.
    if (entry.id != project->id) continue;
    entry = *project;
    replaced = true;
  }
  if (!replaced) projects.push_back(*project);
  return projects;
}

std::string ProjectCache::selectedId(const Value& cache) {
  if (!cache.is_object()) return {};
  const auto selected = cache.find("project");
  if (selected != cache.end()) {
    // This entry wins over "selectedProjectId", even when the two disagree.
    if (const std::optional<RivuProject> project = decodedProject(*selected)) return project->id;
  }
  const auto id = cache.find("selectedProjectId");
  if (id == cache.end() || !id->is_string()) return {};
  const std::string wanted = id->get<std::string>();
  // An id that no decoded project has is dropped, so a selection always names one of
  // projects(cache).
  for (const RivuProject& project : projects(cache)) {
    if (project.id == wanted) return wanted;
  }
  return {};
}

}  // namespace trevix
