/*
 * Reads the selected project out of a catalog state, builds changed copies of it, and orders and
 * merges project lists. The state holds only the list and a shared navigation, so the selection is
 * looked up afresh on each call. The ordering rules are pure functions: a backend snapshot is
 * merged with the known entry by update time and recent activity, and replacing an entry sorts the
 * list again, because a new name or activity time can move it.
 */
#include "projects/catalog/project_catalog_state.h"

#include "base/text.h"
#include "base/time.h"
#include "shell/adapters/project_navigation_adapter.h"

#include <algorithm>

namespace trevix {

std::string ProjectCatalogState::selectedProjectId() const {
  // Without a navigation the id is empty, and project() then looks up that empty id like any
  // other.
  return projectNavigation ? projectNavigation->navigation().selectedProjectId() : std::string();
}

std::optional<RivuProject> ProjectCatalogState::project() const {
  const std::string selected = selectedProjectId();
  const RivuProject* found = ProjectCatalogOrder::find(projects, selected);
  if (!found) return std::nullopt;
  // Returns a copy, because the found pointer refers into the list and would dangle once the list
  // changes.
  return *found;
}

// Neither sorts nor appends, unlike ProjectCatalogOrder::replaced: the caller passes a list
// already in catalog order, and a project whose id is not in it is dropped.
ProjectCatalogState ProjectCatalogState::copyWith(std::vector<RivuProject> next,
                                                  const std::optional<RivuProject>& project) const {
  if (project) {
    for (RivuProject& entry : next) {
      if (entry.id == project->id) entry = *project;
    }
  }
  return ProjectCatalogState{.projects = std::move(next), .projectNavigation = projectNavigation};
}

namespace {

std::optional<Instant> parsedTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseIso8601(*text);
}

bool isAbsent(const std::optional<std::string>& text) {
  return !text || text->empty();
}

}  // namespace

// A recent activity text that does not parse falls through to the update time, just as an absent
// one does.
std::int64_t ProjectCatalogOrder::lastMessagedMoment(const RivuProject& project) {
  if (const auto recent = parsedTime(project.recentActivityAtIso8601)) {
    return recent->microsecondsSinceEpoch();
  }
  if (const auto updated = parseIso8601(project.updatedAtIso8601)) {
    return updated->microsecondsSinceEpoch();
  }
  return 0;
}

int ProjectCatalogOrder::compare(const RivuProject& a, const RivuProject& b,
                                 RivuProjectSortOrder order) {
  if (order == RivuProjectSortOrder::lastMessaged) {
    const std::int64_t momentA = lastMessagedMoment(a);
    const std::int64_t momentB = lastMessagedMoment(b);
    // Newest first: with moments 200 for a and 100 for b the result is -1. Equal moments fall
    // through to the names.
    if (momentA != momentB) return momentB < momentA ? -1 : 1;
  }
  if (const int byName = text::compareUtf16(text::toLower(a.name), text::toLower(b.name))) {
    return byName;
  }
  return text::compareUtf16(a.id, b.id);
}

// Must give the same order as compare(), which states the same rules for a single pair.
void ProjectCatalogOrder::sort(std::vector<RivuProject>& projects, RivuProjectSortOrder order) {
  // Each project's keys once, rather than once per comparison: a catalog change sorts them all.
  struct Keys {
    std::int64_t moment = 0;
    std::string name;
    std::size_t index = 0;
  };
  std::vector<Keys> keys;
  keys.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // By name every moment is 0, so the comparator's first test always ties and the names decide.
    keys.push_back(Keys{.moment = order == RivuProjectSortOrder::lastMessaged
                                      ? lastMessagedMoment(projects[i])
                                      : 0,
                        .name = text::toLower(projects[i].name),
                        .index = i});
  }
  std::stable_sort(keys.begin(), keys.end(), [&projects](const Keys& a, const Keys& b) {
    if (a.moment != b.moment) return b.moment < a.moment;
    if (const int byName = text::compareUtf16(a.name, b.name)) return byName < 0;
    // Ids are read from the list through the index, so no project may be moved out until the sort
    // is done.
    return text::compareUtf16(projects[a.index].id, projects[b.index].id) < 0;
  });
  std::vector<RivuProject> sorted;
  sorted.reserve(projects.size());
  for (const Keys& key : keys) sorted.push_back(std::move(projects[key.index]));
  projects = std::move(sorted);
}

std::vector<RivuProject> ProjectCatalogOrder::replaced(std::vector<RivuProject> projects,
                                                       const RivuProject& project,
                                                       RivuProjectSortOrder order) {
  bool found = false;
  // Runs through the whole list without stopping at a match, so duplicates of the id are all
  // replaced.
  for (RivuProject& entry : projects) {
    if (entry.id != project.id) continue;
    entry = project;
    found = true;
  }
  if (!found) projects.push_back(project);
  sort(projects, order);
  return projects;
}

// The pointer refers into the given list and is valid only until that list changes or is
// destroyed.
const RivuProject* ProjectCatalogOrder::find(const std::vector<RivuProject>& projects,
                                             const std::string& id) {
  const auto it = std::find_if(projects.begin(), projects.end(),
                               [&id](const RivuProject& project) { return project.id == id; });
  return it == projects.end() ? nullptr : &*it;
}

bool ProjectCatalogOrder::isNewerOrSame(const std::string& time, const std::string& than) {
  const auto parsedTimeValue = parseIso8601(time);
  const auto parsedThan = parseIso8601(than);
  if (parsedTimeValue && parsedThan) return !(*parsedTimeValue < *parsedThan);
  // One unparsable time is enough to compare both as text.
  return text::compareUtf16(time, than) >= 0;
}

bool ProjectCatalogOrder::isSnapshotNewer(const RivuProject& incoming,
                                          const RivuProject& confirmed) {
  return isNewerOrSame(incoming.updatedAtIso8601, confirmed.updatedAtIso8601);
}

std::optional<std::string> ProjectCatalogOrder::newestRecentActivity(
    const std::optional<std::string>& confirmed, const std::optional<std::string>& incoming) {
  if (isAbsent(incoming)) return confirmed;
  if (isAbsent(confirmed)) return incoming;
  return isNewerOrSame(*confirmed, *incoming) ? confirmed : incoming;
}

// For example, the confirmed entry was updated at 10:00 with activity at 10:05, and the incoming
// one at 10:02 with activity at 10:01. The result is the incoming project with activity 10:05, so
// a snapshot cannot take back a later message time already noted.
RivuProject ProjectCatalogOrder::reconcileSnapshot(const RivuProject* confirmed,
                                                   const RivuProject& incoming) {
  if (!confirmed || confirmed->id != incoming.id) return incoming;
  // On equal update times the incoming snapshot wins.
  RivuProject base = isSnapshotNewer(incoming, *confirmed) ? incoming : *confirmed;
  const std::optional<std::string> newest =
      newestRecentActivity(confirmed->recentActivityAtIso8601, incoming.recentActivityAtIso8601);
  if (!newest || newest == base.recentActivityAtIso8601) return base;
  base.recentActivityAtIso8601 = newest;
  return base;
}

}  // namespace trevix
