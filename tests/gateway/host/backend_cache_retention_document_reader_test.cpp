/*
 * Reads the cache retention policy's document from the embedded backend and lets the policy source
 * choose between it and the built-in policy. Documents are written on the server's side and read
 * by a signed-in client. A missing, empty or refused document has to end in the built-in policy,
 * and the refusal is tried on a separate backend with a rule that turns the read down.
 */
#include "gateway/host/backend_cache_retention_document_reader.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::runTask;
using PolicySource = RivuFirestoreCacheRetentionPolicySource;

// The policy's document in the embedded backend, read the way the host reads it.
class CacheRetentionDocumentTest : public ::testing::Test {
 protected:
  // The policy is the server's to write; signed-in clients read it.
  void write(const Value& data) {
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(PolicySource::kDocumentPath),
                       SetMode::Overwrite,
                       documentDataFromValue(data),
                       {}}},
        {});
  }
  void SetUp() override {
    runTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("host-user")));
  }
  // Passes the defaults as the base; a value the document does not give, such as the global
  // maximum, keeps its default.
  RivuCachePolicyResolution resolve() {
    return runTask(source.resolve(RivuCacheRetentionPolicy::defaults()));
  }

  // The order of these members matters, as they are initialized from top to bottom: the server
  // takes the clock, the backend the server, the reader the backend's documents and the source the
  // reader.
  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  std::shared_ptr<BackendCacheRetentionDocumentReader> reader =
      std::make_shared<BackendCacheRetentionDocumentReader>(backend->services().documents);
  PolicySource source{clock, reader};
};

TEST_F(CacheRetentionDocumentTest, TheServersDocumentDecidesThePolicy) {
  // Keys in the order in which the store gives a document's fields back (by name).
  const Value data = parseJson(
      R"({"families":{"agentPreviewBuilds":{"maximumBytes":1048576,"timeToLiveHours":2}},)"
      R"("maintenanceIntervalMinutes":30,"schemaVersion":1})");
  write(data);
  EXPECT_EQ(runTask(reader->readDocument(PolicySource::kDocumentPath)), data);

  const RivuCachePolicyResolution resolution = resolve();
  EXPECT_EQ(resolution.source, "server");
  EXPECT_EQ(resolution.policy.maintenanceInterval(), std::chrono::minutes(30));
  // The limit and the two hours come straight from the document's entry for this family.
  EXPECT_EQ(resolution.policy.family(RivuCacheFamily::agentPreviewBuilds),
            (RivuCacheFamilyPolicy{1048576, std::chrono::hours(2)}));
  // The document says nothing about a global maximum, so the default has to remain.
  EXPECT_EQ(resolution.policy.globalMaximumBytes(),
            RivuCacheRetentionPolicy::defaults().globalMaximumBytes());
}

TEST_F(CacheRetentionDocumentTest, NoDocumentOrNoDataLeavesTheBuiltInPolicy) {
  // The reader tells a missing document (std::nullopt) from an empty one (an empty object), while
  // the source answers both with the built-in policy.
  EXPECT_EQ(runTask(reader->readDocument(PolicySource::kDocumentPath)), std::nullopt);
  EXPECT_EQ(resolve().source, "builtIn");

  write(Value::object());
  EXPECT_EQ(runTask(reader->readDocument(PolicySource::kDocumentPath)), Value::object());
  EXPECT_EQ(resolve().source, "builtIn");
}

TEST(CacheRetentionDocumentReadFailure, ARefusedReadPropagatesAndTheSourceFallsBack) {
  ManualClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  // Added before the client connects, so the read below meets a rule that refuses whatever it is
  // asked.
  server->documents()->rules().add("ostrel/v2/configuration/{rest=**}",
                                   [](const AccessRequest&) { return false; });
  const auto backend = connectEmbeddedBackend(server, clock);
  const auto reader =
      std::make_shared<BackendCacheRetentionDocumentReader>(backend->services().documents);
  // The reader lets the backend's error through; turning it into the built-in policy is left to
  // the source, checked next.
  EXPECT_THAT([&] { runTask(reader->readDocument(PolicySource::kDocumentPath)); },
              test::ThrowsCode<BackendError>("permission-denied"));
  PolicySource source(clock, reader);
  EXPECT_EQ(runTask(source.resolve(RivuCacheRetentionPolicy::defaults())).source, "builtIn");
}

}  // namespace
}  // namespace trevix
