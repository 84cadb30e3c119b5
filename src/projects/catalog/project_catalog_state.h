#pragma once

// The account's projects as every screen sees them: the list, always in the catalog's sort
// order, and the navigation whose selection picks the project the screens are bound to. The state
// keeps no selection of its own, so a selection never rebuilds it.

#include "models/rivu_project.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectNavigation;

struct ProjectCatalogState {
  std::vector<RivuProject> projects;
  std::shared_ptr<ProjectNavigation> projectNavigation;

  // The navigation's selected id; "" when nothing is selected.
  std::string selectedProjectId() const;
  // The first project whose id is the selected id.
  std::optional<RivuProject> project() const;
  // The same navigation over `projects`; when `project` is given every entry with its id is
  // replaced by it.
  ProjectCatalogState copyWith(std::vector<RivuProject> projects,
                               const std::optional<RivuProject>& project = std::nullopt) const;
};

// The catalog's pure rules over project lists: the sort order, replacing and merging entries.
struct ProjectCatalogOrder {
  // Negative when `a` sorts before `b`: for lastMessaged the newest moment first, then the names
  // in lower case, then the ids, both as text.
  static int compare(const RivuProject& a, const RivuProject& b, RivuProjectSortOrder order);
  static void sort(std::vector<RivuProject>& projects, RivuProjectSortOrder order);
  // A project's recent activity, else its update time, else the epoch; as microseconds.
  static std::int64_t lastMessagedMoment(const RivuProject& project);
  // A copy of `projects` with the entry of `project`'s id replaced (or `project` appended), sorted.
  static std::vector<RivuProject> replaced(std::vector<RivuProject> projects,
                                           const RivuProject& project, RivuProjectSortOrder order);
  // The entry with `id`, or nothing.
  static const RivuProject* find(const std::vector<RivuProject>& projects, const std::string& id);

  // A backend snapshot merged with the catalog's entry of that project: the newer of the two,
  // keeping the newer recent activity of both.
  static RivuProject reconcileSnapshot(const RivuProject* confirmed, const RivuProject& incoming);
  // Both update times parse and the incoming one is not earlier; else the texts compare.
  static bool isSnapshotNewer(const RivuProject& incoming, const RivuProject& confirmed);
  // Whether `time` is the same as or later than `than`: as dates when both parse, else as texts.
  static bool isNewerOrSame(const std::string& time, const std::string& than);
  // The newer of two recent activity times; an empty or absent one gives way to the other.
  static std::optional<std::string> newestRecentActivity(
      const std::optional<std::string>& confirmed, const std::optional<std::string>& incoming);
};

}  // namespace trevix
