/*
 * Joins a real catalog and real navigation to a gateway, clock and log that the test controls.
 * Building makes the navigation, its adapter and then the catalog, and seeds the catalog from a
 * cache; starting it is a separate step, so a test can look at the warm state first. A selection
 * passes through the adapter to the navigation, whose callback notes the project id and hands it
 * to the catalog. Backend data comes in when a test pushes it into the gateway's streams.
 */
#pragma once

// A project catalog over the in-memory gateway, with the shell's real navigation (whose binds
// reach the catalog as the feature bindings' would), virtual time and a log kept in memory.

#include "base/log.h"
#include "fake_projects_gateway.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix::projects_test {

using test::runTask;
using test::spinUntil;

// Projects made without a time share one, so a test about the order of updates has to pass its
// own.
inline RivuProject project(const std::string& id, const std::string& name,
                           const std::string& updatedAt = "2027-01-01T00:00:00.000000Z") {
  RivuProject made;
  made.id = id;
  made.name = name;
  made.ticketPrefix = "RIVU";
  made.iconKey = "catalog:material:rivu_rounded";
  made.colorKey = "blue";
  made.updatedAtIso8601 = updatedAt;
  return made;
}

inline std::vector<std::string> idsOf(const std::vector<RivuProject>& projects) {
  std::vector<std::string> ids;
  for (const RivuProject& p : projects) ids.push_back(p.id);
  return ids;
}

inline std::vector<std::string> namesOf(const std::vector<RivuProject>& projects) {
  std::vector<std::string> names;
  for (const RivuProject& p : projects) names.push_back(p.name);
  return names;
}

class CatalogTest : public test::ManualClockTest {
 protected:
  // A test may end without building a catalog. Events are flushed after the disposal so that work
  // it queued runs while the gateway, clock and log still exist.
  void TearDown() override {
    if (catalog) catalog->dispose();
    flushEvents();
  }

  // A catalog seeded from `cache`, its navigation starting at `selected`; not started.
  void build(Value cache = Value::object(), const std::string& selected = "",
             const std::string& accountId = "account-1", bool cacheEnabled = true) {
    navigation = std::make_shared<NavigationProviderImpl>(
        selected, [this](std::string projectId) -> QCoro::Task<void> {
          // The id is noted before the catalog sees it, so a bind counts even if the catalog fails
          // or is not there yet: the navigation is created first. Taking the id by value keeps it
          // alive across the await.
          bound.push_back(projectId);
          if (catalog) co_await catalog->bindProject(std::move(projectId));
        });
    projectNavigation = std::make_shared<ProjectNavigationAdapter>(navigation);
    catalog = ProjectCatalogProviderImpl::create({.accountId = accountId,
                                                  .cacheEnabled = cacheEnabled,
                                                  .gateway = gateway,
                                                  .sortOrder = RivuProjectSortOrder::name,
                                                  .navigation = projectNavigation,
                                                  .clock = &clock,
                                                  .log = &log});
    catalog->warmFromCache(cache);
  }
  // Flushing delivers what the gateway's streams already hold, so the state can be checked right
  // after this returns.
  void start() {
    catalog->start();
    flushEvents();
  }
  void buildAndStart() {
    build();
    start();
  }

  std::vector<std::string> shownIds() const { return idsOf(catalog->state().projects); }
  std::string selected() const { return navigation->selectedProjectId(); }
  void userSelects(const std::string& projectId) {
    runTask(projectNavigation->selectProject(projectId, /*force=*/false, /*userInitiated=*/true));
  }

  // Members are destroyed in reverse order, so the catalog goes before the log it points to.
  std::shared_ptr<FakeProjectsGateway> gateway = std::make_shared<FakeProjectsGateway>();
  std::shared_ptr<MemoryLogSink> logSink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, logSink};
  std::shared_ptr<NavigationProviderImpl> navigation;
  std::shared_ptr<ProjectNavigationAdapter> projectNavigation;
  std::shared_ptr<ProjectCatalogProviderImpl> catalog;
  std::vector<std::string> bound;
};

}  // namespace trevix::projects_test
