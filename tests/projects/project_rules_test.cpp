/*
 * Checks the rules behind the project list that need neither a gateway nor an event loop:
 * ordering, merging, reading the cache, prefixes, operation keys, folder names and texts. Most
 * tests are tables that pass each row through a static function and compare the result. The key
 * registry is the exception, as it remembers reservations from one call to the next, so the order
 * of its calls matters. Expected texts are the resolved strings, so a change of wording has to be
 * made here as well.
 */
#include "catalog_fixture.h"

#include "gateway/core/rivu_foundation_exception.h"
#include "projects/catalog/project_cache.h"
#include "projects/catalog/project_catalog_state.h"
#include "projects/catalog/project_operation_keys.h"
#include "projects/creation/project_folder_choice.h"
#include "projects/creation/project_ticket_prefix.h"
#include "projects/source/project_list_texts.h"
#include "shell/texts/app_string_resolver.h"

#include <gtest/gtest.h>

namespace trevix::projects_test {
namespace {

std::string said(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

// Sets the two times that sorting and merging look at. Without a recent time, sorting falls back
// to the update time.
RivuProject timed(const std::string& id, const std::string& name, std::optional<std::string> recent,
                  const std::string& updated) {
  RivuProject made = project(id, name, updated);
  made.recentActivityAtIso8601 = std::move(recent);
  return made;
}

TEST(ProjectRulesTest, TheSortOrders) {
  // The input is in neither of the expected orders. By activity, b1 leads with 9 January although
  // it was updated on the 1st, then come z1 (7 January) and b2 (5 January) by their update times.
  // The unreadable time puts a1 last.
  const std::vector<RivuProject> projects = {
      timed("b2", "beta", std::nullopt, "2027-01-05T00:00:00Z"),
      timed("b1", "Beta", "2027-01-09T00:00:00Z", "2027-01-01T00:00:00Z"),
      timed("a1", "alpha", std::nullopt, "not a time"),
      timed("z1", "Zulu", std::nullopt, "2027-01-07T00:00:00Z"),
  };
  const struct {
    RivuProjectSortOrder order;
    std::vector<std::string> ids;
  } cases[] = {
      // Names in lower case, then ids: "Beta" and "beta" by id.
      {RivuProjectSortOrder::name, {"a1", "b1", "b2", "z1"}},
      // Newest recent activity (else update) first; a time that does not parse is the epoch.
      {RivuProjectSortOrder::lastMessaged, {"b1", "z1", "b2", "a1"}},
  };
  for (const auto& c : cases) {
    // sort() works in place, so each case starts from its own copy.
    std::vector<RivuProject> sorted = projects;
    ProjectCatalogOrder::sort(sorted, c.order);
    EXPECT_EQ(idsOf(sorted), c.ids);
  }
}

TEST(ProjectRulesTest, ABackendSnapshotMergesWithTheCatalogsEntry) {
  // Two times are weighed separately. The update time, 5 January here, decides which snapshot
  // supplies the name. The recent activity is the later of the two, so 10 January beats 8 January
  // but gives way to 11 January.
  const RivuProject confirmed = timed("p", "Local", "2027-01-10T00:00:00Z", "2027-01-05T00:00:00Z");
  const struct {
    const char* what;
    RivuProject incoming;
    std::string name;
    std::optional<std::string> recent;
  } cases[] = {
      {"an older snapshot keeps the entry",
       timed("p", "Older", std::nullopt, "2027-01-04T00:00:00Z"), "Local", "2027-01-10T00:00:00Z"},
      {"a newer snapshot wins and keeps the later send time",
       timed("p", "Newer", "2027-01-08T00:00:00Z", "2027-01-06T00:00:00Z"), "Newer",
       "2027-01-10T00:00:00Z"},
      {"a newer send time of the backend wins",
       timed("p", "Newer", "2027-01-11T00:00:00Z", "2027-01-06T00:00:00Z"), "Newer",
       "2027-01-11T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RivuProject merged = ProjectCatalogOrder::reconcileSnapshot(&confirmed, c.incoming);
    EXPECT_EQ(merged.name, c.name);
    EXPECT_EQ(merged.recentActivityAtIso8601, c.recent);
  }
}

TEST(ProjectRulesTest, TheCachedProjectsAndTheSelectionToStartWith) {
  // Entries that are not objects are skipped without losing those after them. The separately
  // stored project is not in the list, so it is added at the end.
  const Value cache = {
      {"projects", Value::array({project("a", "Alpha").toMap(), "not a project",
                                 project("b", "Beta").toMap()})},
      {"selectedProjectId", "b"},
      {"project", project("c", "Gamma").toMap()},
  };
  EXPECT_EQ(idsOf(ProjectCache::projects(cache)), (std::vector<std::string>{"a", "b", "c"}));
  // The stored project takes precedence over the stored id, which says "b".
  EXPECT_EQ(ProjectCache::selectedId(cache), "c");
  Value withoutProject = cache;
  withoutProject["project"] = Value();
  EXPECT_EQ(ProjectCache::selectedId(withoutProject), "b");
  // An id that matches no cached project selects nothing, so a project that is gone cannot be
  // selected at start.
  withoutProject["selectedProjectId"] = "gone";
  EXPECT_EQ(ProjectCache::selectedId(withoutProject), "");
  EXPECT_TRUE(ProjectCache::projects(Value::object()).empty());
}

TEST(ProjectRulesTest, TheTicketPrefixRule) {
  // A typed prefix is used before the name, and both are reduced to upper-case letters and digits,
  // at most six. "123 Go" becomes "123GO", which begins with a digit and so gets a "P" in front.
  // "***" leaves nothing and falls back to "RIVU". "Straße" becomes "STRASSE", as ß has two
  // letters in upper case, and is cut to "STRASS". "a" is not padded, so it stays too short to
  // accept.
  const struct {
    const char* name;
    const char* prefix;
    const char* resolved;
    bool acceptable;
  } cases[] = {
      {"Rocket", "", "ROCKET", true},
      {"Mobile Banking App", "", "MOBILE", true},
      {"123 Go", "", "P123GO", true},
      {"***", "", "RIVU", true},
      {"Rocket", "ab-cd", "ABCD", true},
      {"Rocket", "ABCDEFGH", "ABCDEF", true},
      {"a", "", "A", false},
      {"Straße", "", "STRASS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.prefix);
    const std::string resolved = ProjectTicketPrefix::resolve(c.name, c.prefix);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(ProjectTicketPrefix::isAcceptable(resolved), c.acceptable);
  }
}

TEST(ProjectRulesTest, OperationIdentitiesAndTheirKeys) {
  // Spaces around the organization and name and the case of the prefix do not make another
  // operation. Another name, root folder or repository key does, and such a request must not reuse
  // the old key.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {ProjectOperationKeys::creationIdentity("org", "Shop", ".", "key", "shop"),
       ProjectOperationKeys::creationIdentity(" org ", " Shop ", ".", "key", "SHOP"), true},
      {ProjectOperationKeys::creationIdentity("org", "Shop", ".", "key", "SHOP"),
       ProjectOperationKeys::creationIdentity("org", "Shops", ".", "key", "SHOP"), false},
      {ProjectOperationKeys::creationIdentity("org", "Shop", ".", "key", "SHOP"),
       ProjectOperationKeys::creationIdentity("org", "Shop", "web", "key", "SHOP"), false},
      {ProjectOperationKeys::linkIdentity("org", "p", "key-1", ".", "dedicated"),
       ProjectOperationKeys::linkIdentity("org", "p", "key-2", ".", "dedicated"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.same);

  ManualClock clock;
  ProjectOperationKeys keys;
  const std::string first = keys.reserve("one", clock);
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(first.rfind("local-repository-", 0), 0u);
  // Asking again for the same operation returns the key still held, which is what lets a retry be
  // recognised as the same request.
  EXPECT_EQ(keys.reserve("one", clock), first);
  // Reserved in the same microsecond, another operation still gets a key of its own.
  EXPECT_NE(keys.reserve("two", clock), first);
  // A release counts only with the key that is reserved, so a caller holding another key cannot
  // free this one.
  keys.release("one", "not its key");
  EXPECT_EQ(keys.reserved("one"), first);
  keys.release("one", first);
  EXPECT_FALSE(keys.reserved("one"));
}

TEST(ProjectRulesTest, TheFolderChoiceOfAnInspection) {
  // The folder name is the last part of the directory, with a trailing slash ignored and
  // backslashes accepted as separators. The label is the repository name followed by the root,
  // unless the root is ".". The directory "/" has no last part, so the repository name stands in.
  const struct {
    const char* directory;
    const char* root;
    const char* folderName;
    const char* label;
  } cases[] = {
      {"/home/u/shop", ".", "shop", "shop"},
      {"/home/u/shop/apps/web/", "apps/web", "web", "shop/apps/web"},
      {"C:\\code\\shop\\api", "api", "api", "shop/api"},
      {"/", ".", "shop", "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    const ProjectFolderChoice choice = ProjectFolderChoice::from(RivuLocalRepositoryInspection{
        .repositoryName = "shop", .projectRootPath = c.root, .projectDirectory = c.directory});
    EXPECT_EQ(choice.folderName, c.folderName);
    EXPECT_EQ(choice.label, c.label);
  }
}

TEST(ProjectRulesTest, TheListsTextsOfFailuresAndRows) {
  // The expected texts follow from the code "permission-denied". The message "No." appears in none
  // of them.
  const auto refused = std::make_exception_ptr(
      RivuFoundationException("permission-denied", "archive-project", "No."));
  // `projectCreated` decides between "was created, but" and "could not confirm". Without an error
  // object the general advice is used, and the message "offline" is not shown.
  const struct {
    ProjectOperationFailure failure;
    bool deletion;
    std::string text;
  } cases[] = {
      {{.projectName = "Shop", .message = "x", .error = refused, .projectCreated = true},
       false,
       "Shop was created, but some setup did not finish. You do not have permission to do this. "
       "Check your project access and try again."},
      {{.projectName = "Shop", .message = "offline", .error = nullptr, .projectCreated = false},
       false,
       "Trevix Rivu could not confirm that Shop was created. Something went wrong. Please try "
       "again. If it keeps happening, contact support."},
      {{.projectName = "Shop", .message = "x", .error = refused, .projectCreated = false},
       true,
       "Trevix Rivu could not confirm deletion: You do not have permission to do this. Check your "
       "project access and try again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(said(c.deletion ? ProjectListTexts::deletionFailure(c.failure)
                              : ProjectListTexts::creationFailure(c.failure)),
              c.text);
  }
  EXPECT_EQ(said(ProjectListTexts::status(true)), "Syncing projects...");
  EXPECT_EQ(said(ProjectListTexts::status(false)), "No projects available");
  EXPECT_EQ(said(ProjectListTexts::deliveryFailed("Shop")), "The previous Shop delivery failed.");

  RivuProject row = project("p", "Shop");
  // Surrounding spaces are trimmed for display, and the path is given only when the second
  // argument is true.
  row.repoPath = " apps/web ";
  EXPECT_EQ(ProjectListTexts::rowPath(row, false), "");
  EXPECT_EQ(ProjectListTexts::rowPath(row, true), "apps/web");
  // A subtitle takes the place of the repository path, and is trimmed in the same way.
  row.subtitle = " shop/apps/web ";
  EXPECT_EQ(ProjectListTexts::rowPath(row, true), "shop/apps/web");
}

}  // namespace
}  // namespace trevix::projects_test
