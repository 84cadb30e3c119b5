/*
 * Checks how the gateway lets a caller browse the stored data of one organization. The first two
 * tests call static helpers: one confines a relative path to the organization's root, the other
 * turns stored values into plain JSON. The fixture tests then read documents and list collections
 * through the gateway, where each page hands back the cursor from which the next call continues.
 * The last test plants its documents with trusted writes before asking for them, so the refusals
 * it expects concern data that exists.
 */
#include "backend/api/backend_value.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

TEST(OrganizationDatabasePathTest, RelativePathsStayInsideTheOrganization) {
  const std::string root = "ostrel/v2/organizations/o1";
  std::string forty;
  // Each of the 20 rounds adds two segments, which makes 40. That count is even, so the path names
  // a document and sits exactly at the longest accepted length. The four segments of the root do
  // not count towards the limit.
  for (int i = 0; i < 20; ++i) forty += (i ? "/c/d" : "c/d");
  struct Case {
    const char* what;
    std::string path;
    bool document;
    std::optional<std::string> confined;  // absent: refused with `message`
    // Null in the accepted rows, where the loop never reads it.
    const char* message;
  };
  // Documents have an even number of segments below the root and collections an odd number. The
  // refused rows are built so that this parity does not explain every refusal: "projects/p1/../x"
  // splits into four pieces, as a document should, and the forty-one segments are odd, as a
  // collection should be, so the parent step and the length must be caught by themselves. A blank
  // path means the organization when a document is wanted, but is an error when a collection is.
  const Case cases[] = {
      {"the organization itself", "  ", true, root, nullptr},
      {"a document", " projects/p1 ", true, root + "/projects/p1", nullptr},
      {"a collection as a document", "projects/p1/tickets", true, std::nullopt,
       "The relative path must identify a document."},
      {"a parent step", "projects/p1/../x", true, std::nullopt,
       "The relative path must identify a document."},
      {"an empty segment", "projects//p1/x", true, std::nullopt,
       "The relative path must identify a document."},
      {"forty segments", forty, true, root + "/" + forty, nullptr},
      {"forty-one segments", forty + "/e", false, std::nullopt,
       "The relative path must identify a collection."},
      {"a collection", "projects/p1/tickets", false, root + "/projects/p1/tickets", nullptr},
      {"a document as a collection", "projects/p1", false, std::nullopt,
       "The relative path must identify a collection."},
      {"no collection", "", false, std::nullopt,
       "A relative organization database path is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.confined) {
      EXPECT_EQ(RivuFoundationDatabase::confinedOrganizationPath("o1", c.path, c.document),
                *c.confined);
    } else {
      EXPECT_THAT(
          [&] { RivuFoundationDatabase::confinedOrganizationPath("o1", c.path, c.document); },
          test::ThrowsCode<RivuFoundationException>("invalid-argument", c.message));
    }
  }
}

TEST(OrganizationDatabasePathTest, StoredValuesBecomePlainJson) {
  // The instant carries a fraction of 123456 microseconds. The expected text comes from the same
  // toIso8601 call, so the test pins which format is used, not how it is spelled.
  const Instant time = Instant::fromMicrosecondsSinceEpoch(1'767'225'600'123'456);
  // One value of each kind that needs a decision: bytes shrink to a note of their length, a
  // reference becomes its path, a geographic point becomes an object with two named numbers, and a
  // time is converted even inside a list within a map. Numbers and null pass through unchanged.
  BackendValue::Map nested{{"at", BackendValue(BackendValue::List{BackendValue(time)})},
                           {"blob", BackendValue(Bytes{std::string(12, '\x01')})},
                           {"where", BackendValue(GeoPoint{51.5, -0.1})},
                           {"ticket", BackendValue(DocumentReference("ostrel/v2/a/b"))},
                           {"count", BackendValue(3)},
                           {"share", BackendValue(0.5)},
                           {"none", BackendValue(nullptr)}};
  EXPECT_EQ(RivuFoundationDatabase::jsonOfStoredValue(BackendValue(nested)),
            (Value{{"at", Value::array({time.toIso8601()})},
                   {"blob", "<binary 12 bytes>"},
                   {"count", 3},
                   {"none", nullptr},
                   {"share", 0.5},
                   {"ticket", "ostrel/v2/a/b"},
                   {"where", Value{{"latitude", 51.5}, {"longitude", -0.1}}}}));
}

using FoundationDatabaseTest = test::FoundationTest;

TEST_F(FoundationDatabaseTest, DocumentsAreReadAndCollectionsListedPageByPage) {
  const std::string organizationId = personalOrganizationId();
  // An empty relative path reads the organization's own document.
  const std::optional<Value> organization =
      runTask(foundation->readOrganizationDatabaseDocument(organizationId, ""));
  ASSERT_TRUE(organization.has_value());
  EXPECT_EQ(organization->at("id"), organizationId);
  EXPECT_EQ(organization->at("path"), "ostrel/v2/organizations/" + organizationId);
  EXPECT_TRUE(organization->at("data").is_object());
  // A missing document inside the organization is an empty result, not an error, which keeps it
  // apart from a refused path.
  EXPECT_EQ(runTask(foundation->readOrganizationDatabaseDocument(organizationId, "projects/none")),
            std::nullopt);

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The key differs in its last digit for each project, so that the three calls count as three
    // separate requests.
    ids.push_back(runTask(foundation->createProject(
                              {.idempotencyKey = "create-project-000000" + std::to_string(i),
                               .organizationId = organizationId,
                               .projectName = "Project " + std::to_string(i),
                               .ticketPrefix = "P" + std::to_string(i)}))
                      .id);
  }
  // Pages come in order of document id, which need not be the order of creation, so the ids are
  // sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  // Three projects with a page size of 2 give a full first page of ids[0] and ids[1]. The cursor
  // is the last id shown, ids[1], and the next page starts after it with ids[2] alone, so nothing
  // is repeated or skipped. That last page reports a null cursor.
  const Value first = runTask(
      foundation->listOrganizationDatabaseCollection(std::nullopt, organizationId, 2, "projects"));
  EXPECT_EQ(first.at("collectionPath"), "ostrel/v2/organizations/" + organizationId + "/projects");
  ASSERT_EQ(first.at("documents").size(), 2u);
  EXPECT_EQ(first.at("documents")[0].at("id"), ids[0]);
  EXPECT_EQ(first.at("hasMore"), true);
  EXPECT_EQ(first.at("nextAfterDocumentId"), ids[1]);
  const Value rest = runTask(foundation->listOrganizationDatabaseCollection(
      first.at("nextAfterDocumentId").get<std::string>(), organizationId, 2, "projects"));
  ASSERT_EQ(rest.at("documents").size(), 1u);
  EXPECT_EQ(rest.at("documents")[0].at("id"), ids[2]);
  EXPECT_EQ(rest.at("hasMore"), false);
  EXPECT_TRUE(rest.at("nextAfterDocumentId").is_null());

  EXPECT_THAT(
      foundation->listOrganizationDatabaseCollection(std::nullopt, organizationId, 0, "projects"),
      FailsWithCode<RivuFoundationException>("invalid-argument",
                                             "Database pages may contain 1 to 100 documents."));
  // A cursor must name an existing document. An unknown one fails instead of quietly restarting
  // from the first page.
  EXPECT_THAT(foundation->listOrganizationDatabaseCollection(std::string("gone"), organizationId, 2,
                                                             "projects"),
              FailsWithCode<RivuFoundationException>("not-found",
                                                     "The database page cursor no longer exists."));
}

TEST_F(FoundationDatabaseTest, SecretsAndOtherMembersStayOutOfReach) {
  const std::string organizationId = personalOrganizationId();
  const std::string organization = "ostrel/v2/organizations/" + organizationId;
  storeTrusted(organization + "/hostProofs/h1", Value{{"proofDigest", "abc"}});
  storeTrusted(organization + "/projects/p1/tokens/t1", Value{{"token", "secret"}});
  storeTrusted(organization + "/members/someone-else",
               Value{{"accountId", "someone-else"}, {"status", "active"}});

  // The caller's own membership stays readable. This shows that the refusals below depend on whose
  // document it is, not on the members collection as such.
  EXPECT_TRUE(runTask(foundation->readOrganizationDatabaseDocument(organizationId,
                                                                   "members/" + accountId()))
                  .has_value());
  struct Case {
    const char* path;
    bool document;
  };
  // The rows cover a secret read directly, its whole collection, a secret nested under a project,
  // and another member's document. Listing members is refused as a whole, since a page could
  // include other people's entries.
  const Case refused[] = {{"hostProofs/h1", true},
                          {"hostProofs", false},
                          {"projects/p1/tokens/t1", true},
                          {"members/someone-else", true},
                          {"members", false}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    if (c.document) {
      EXPECT_THAT(foundation->readOrganizationDatabaseDocument(organizationId, c.path),
                  FailsWithCode<RivuFoundationException>("permission-denied"));
    } else {
      EXPECT_THAT(
          foundation->listOrganizationDatabaseCollection(std::nullopt, organizationId, 10, c.path),
          FailsWithCode<RivuFoundationException>("permission-denied"));
    }
  }
}

}  // namespace
}  // namespace trevix
