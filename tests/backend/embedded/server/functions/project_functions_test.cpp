// Who may change a project: its members change its settings, its owners and admins archive it;
// a member of the organization outside the project does neither.

#include "backend/api/callable_error.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::runTask;

// The organization id goes both into the document paths that seed memberships and into each
// payload, so one constant keeps the two in step.
const std::string kProjectsOrganization = "org-1";

// Each test gets its own server and a project created by alice. That leaves four standings to test
// with: alice the creator, dave a project admin, carol a project member, and bob, who belongs to
// the organization alone.
class ProjectFunctionsTest : public ::testing::Test {
 protected:
  // The order matters: organization memberships exist before alice calls createProject, and the
  // project's member paths can only be built once the answer has given its id.
  void SetUp() override {
    for (const char* uid : {"alice", "bob", "carol", "dave"}) {
      grant("ostrel/v2/organizations/" + kProjectsOrganization + "/members/" + uid, "member");
    }
    const Value created = call("createProject", "alice",
                               {{"organizationId", kProjectsOrganization},
                                {"projectName", "Shop"},
                                {"ticketPrefix", "SHOP"},
                                {"idempotencyKey", "create-project-0000001"}});
    projectId = created.at("project").at("id").get<std::string>();
    const std::string members =
        "ostrel/v2/organizations/" + kProjectsOrganization + "/projects/" + projectId + "/members/";
    grant(members + "carol", "member");
    grant(members + "dave", "admin");
  }

  // Writes an active membership straight through the document server, with no calling account
  // involved, so seeding does not depend on the functions under test.
  void grant(const std::string& path, const std::string& role) {
    DocumentWrite write{.document = DocumentReference(path),
                        .data = DocumentData{{"role", BackendValue(role)},
                                             {"status", BackendValue("active")}}};
    server->documents()->commitTrusted({write}, {});
  }

  Value call(const std::string& name, const std::string& uid, Value payload) {
    return runTask(server->functions()->call(name, std::move(payload), std::optional(uid)));
  }

  // Only the name varies; the cases pass the caller's uid as the name, so each caller submits
  // different settings.
  Value settings(const std::string& name) const {
    return {{"organizationId", kProjectsOrganization},
            {"projectId", projectId},
            {"name", name},
            {"ticketPrefix", "SHOP"},
            {"executionMode", "running"},
            {"notificationPreference", "perTicket"}};
  }

  Value archive(const std::string& key) const {
    return {{"organizationId", kProjectsOrganization},
            {"projectId", projectId},
            {"idempotencyKey", key}};
  }

  // Declared before the server because members are built in this order and destroyed in reverse:
  // the server is opened with this clock.
  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::string projectId;
};

TEST_F(ProjectFunctionsTest, SettingsTakeProjectMembershipAndArchivingItsOwnerOrAdmin) {
  // Dave has to come last: his archiving succeeds and ends the test, so a case placed after his
  // would not run.
  const struct {
    const char* uid;
    bool maySetSettings;
    bool mayArchive;
  } cases[] = {
      {"bob", false, false},   // in the organization, outside the project
      {"carol", true, false},  // a plain member of the project
      {"dave", true, true},    // its admin (its owner, who made it, archives elsewhere)
  };
  // Raised before each use, so the callers send keys ending in 1, 2 and 3 and no attempt repeats
  // the key of an earlier refused one.
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    // Kept as a callable because the throwing matcher has to make the call itself to catch the
    // error.
    const auto setSettings = [&] { call("updateProjectSettings", c.uid, settings(c.uid)); };
    if (c.maySetSettings) {
      EXPECT_NO_THROW(setSettings());
    } else {
      EXPECT_THAT(setSettings, test::ThrowsCode<CallableError>("permission-denied"));
    }
    const auto archiveIt = [&] {
      call("archiveProject", c.uid, archive("archive-project-00000" + std::to_string(++key)));
    };
    if (c.mayArchive) {
      archiveIt();
      return;  // archived: nothing more to change
    }
    EXPECT_THAT(archiveIt, test::ThrowsCode<CallableError>("permission-denied"));
  }
  // Reached only if no row has mayArchive set; without it, such a table would pass without ever
  // showing that archiving works.
  ADD_FAILURE() << "no case archived the project";
}

}  // namespace
}  // namespace trevix
