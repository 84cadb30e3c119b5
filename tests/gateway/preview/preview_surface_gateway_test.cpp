/*
 * Runs a preview surface gateway through its two operations, upserting a surface and observing a
 * project's surfaces, and checks what is sent, what is stored and how failures come back. Most
 * tests use the fixture's shared gateway, whose callables are recorded while its other services
 * stay those of the test backend. One test swaps in scripted callables so that it can feed the
 * gateway answers it must reject. Requests start from one valid template that a test alters, so an
 * outcome can be traced to the altered field.
 */
#include "backend/api/document_store.h"
#include "backend/api/write_batch.h"
#include "gateway/preview/rivu_hosted_preview_gateway.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix::test {
namespace {

using ::testing::HasSubstr;

class PreviewSurfaceGatewayTest : public HostGatewayTest {
 protected:
  // Where the backend keeps a surface. Tests use it to seed records and to read back what an
  // upsert stored.
  static std::string surfacePath(const std::string& surfaceId) {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/previewSurfaces/" + surfaceId;
  }

  // A valid request with deliberate untidiness: the padded name must come back as "Web", and the
  // blank entrypoint must count as absent. The key is a parameter because the backend treats a
  // repeated key as a retry.
  static RivuPreviewSurfaceUpsert upsert(std::string key) {
    return RivuPreviewSurfaceUpsert{.organizationId = kOrganization,
                                    .projectId = kProject,
                                    .surfaceId = std::nullopt,
                                    .name = " Web ",
                                    .adapterKey = "web",
                                    .rootPath = "apps/web",
                                    .entrypoint = " ",
                                    .presentation = "phone",
                                    .preferredViewportWidth = 390,
                                    .preferredViewportHeight = std::nullopt,
                                    .configuration = Value{{"port", 5173}},
                                    .environmentVariableKeys = {"TREVIX_PREVIEW_API"},
                                    .idempotencyKey = std::move(key)};
  }

  // Copies the backend's services and replaces just the callables, so a test can read the payloads
  // sent through recorded->calls while documents still come from the same backend.
  std::shared_ptr<Backend> recordedBackend() {
    Backend::Services services = backend->services();
    services.functions = recorded;
    return std::make_shared<Backend>(std::move(services));
  }

  // This initializer runs before SetUp and reads backend and recorded, so the base fixture has to
  // create both in its constructor.
  std::shared_ptr<RivuPreviewSurfaceGatewayImpl> surfaces =
      std::make_shared<RivuPreviewSurfaceGatewayImpl>(recordedBackend());
};

TEST_F(PreviewSurfaceGatewayTest, AnUpsertStoresTheSurfaceAndRaisesItsRevisionOnlyOnChange) {
  const RivuPreviewSurface created = runTask(surfaces->upsertSurface(upsert("surface-key-1")));
  EXPECT_FALSE(created.id.empty());
  EXPECT_EQ(created.name, "Web");
  EXPECT_EQ(created.revision, 1);
  EXPECT_EQ(created.entrypoint, std::nullopt);
  // A blank entrypoint is left out rather than sent empty; the payload keeps its order.
  const Value& payload = recorded->calls.back().payload;
  // The payload is a reference into the recorded calls, so it is examined before further upserts
  // add to them.
  EXPECT_FALSE(payload.contains("entrypoint"));
  EXPECT_FALSE(payload.contains("surfaceId"));
  EXPECT_FALSE(payload.contains("preferredViewportHeight"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // Ten keys remain of the template's thirteen fields: surfaceId, entrypoint and
  // preferredViewportHeight carry no value and are dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"organizationId", "projectId", "name", "adapterKey",
                                            "rootPath", "presentation", "preferredViewportWidth",
                                            "configuration", "environmentVariableKeys",
                                            "idempotencyKey"}));

  // A retry with the key gets the first answer; the same declaration under a new key keeps the
  // revision; a change raises it.
  EXPECT_EQ(runTask(surfaces->upsertSurface(upsert("surface-key-1"))).id, created.id);
  RivuPreviewSurfaceUpsert same = upsert("surface-key-2");
  // Naming the surface makes this an upsert of the existing record; the first request had no id
  // and was given one.
  same.surfaceId = created.id;
  EXPECT_EQ(runTask(surfaces->upsertSurface(same)).revision, 1);
  RivuPreviewSurfaceUpsert changed = upsert("surface-key-3");
  changed.surfaceId = created.id;
  changed.rootPath = "apps/site";
  const RivuPreviewSurface updated = runTask(surfaces->upsertSurface(changed));
  EXPECT_EQ(updated.revision, 2);
  EXPECT_EQ(updated.rootPath, "apps/site");
  // Nothing here moves the test clock between creation and update, so both stamps match even at
  // revision 2.
  EXPECT_EQ(stored(surfacePath(created.id))["createdAtIso8601"],
            stored(surfacePath(created.id))["updatedAtIso8601"]);
}

TEST_F(PreviewSurfaceGatewayTest, TheBackendRefusesUnsafeOrUnknownDeclarations) {
  struct Case {
    const char* name;
    // Alters a single field of the valid template, so a refusal can be put down to that field.
    std::function<void(RivuPreviewSurfaceUpsert&)> change;
  };
  const std::vector<Case> cases = {
      {"a root outside the repository", [](auto& u) { u.rootPath = "apps/../../etc"; }},
      {"an absolute root", [](auto& u) { u.rootPath = "/etc"; }},
      {"an empty root", [](auto& u) { u.rootPath = " "; }},
      {"an unknown adapter", [](auto& u) { u.adapterKey = "custom"; }},
      {"an empty name", [](auto& u) { u.name = " "; }},
      {"an invalid variable name", [](auto& u) { u.environmentVariableKeys = {"A=B"}; }},
      {"a negative viewport", [](auto& u) { u.preferredViewportWidth = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuPreviewSurfaceUpsert request = upsert("surface-key-bad");
    // The idempotency key is the same for all the cases, and each must still be refused on its own
    // content.
    c.change(request);
    EXPECT_THAT(surfaces->upsertSurface(request), FailsWithCode("invalid-argument"));
  }
  // Here the fields are well formed and only the organization is wrong, hence a permission error
  // instead of invalid-argument.
  RivuPreviewSurfaceUpsert foreign = upsert("surface-key-4");
  foreign.organizationId = "org-elsewhere";
  EXPECT_THAT(surfaces->upsertSurface(foreign), FailsWithCode("permission-denied"));
  // Members read surfaces but write them only through the backend.
  WriteBatch batch;
  batch.set(DocumentReference(surfacePath("direct")), documentDataFromValue(Value{{"name", "x"}}));
  EXPECT_THAT(backend->documents().commit(std::move(batch)), FailsWithCode("permission-denied"));
}

TEST_F(PreviewSurfaceGatewayTest, TheStreamShowsLiveSurfacesByNameInCodeUnits) {
  // Upper case comes first in code units: "Web" starts with 87 and "admin" with 97, so "Web"
  // leads, where an order ignoring case would put "admin" first.
  seed(surfacePath("s-admin"), Value{{"name", "admin"}, {"adapterKey", "web"}, {"revision", 1}});
  seed(surfacePath("s-web"), Value{{"name", "Web"}, {"adapterKey", "flutterWeb"}, {"revision", 2}});
  DocumentData archived =
      documentDataFromValue(Value{{"name", "Archived"}, {"adapterKey", "web"}, {"revision", 1}});
  // The archive mark is a time value set directly on the document data, so this record goes in
  // through a trusted commit. If it were listed, "Archived" would sort ahead of both others.
  archived["archivedAt"] = BackendValue(clock.now());
  server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                    DocumentReference(surfacePath("s-old")),
                                                    SetMode::Overwrite,
                                                    archived,
                                                    {}}},
                                     {});
  // Declared before the subscription because the listener writes to it by reference, and locals
  // are destroyed in reverse order.
  std::vector<std::vector<RivuPreviewSurface>> seen;
  StreamSubscription subscription =
      surfaces->observeSurfaces(kOrganization, kProject)
          .listen([&seen](const std::vector<RivuPreviewSurface>& list) { seen.push_back(list); },
                  [](std::exception_ptr) { ADD_FAILURE() << "the surface stream failed"; });
  // Early emissions may hold fewer surfaces, so the wait is for a list of two, not for the first
  // list.
  ASSERT_TRUE(spinUntil([&] { return !seen.empty() && seen.back().size() == 2; }));
  EXPECT_EQ(seen.back()[0].name, "Web");
  EXPECT_EQ(seen.back()[1].name, "admin");
  // The seeded records contain neither an organization nor an id; the gateway has to supply them,
  // the id being the last segment of the document path.
  EXPECT_EQ(seen.back()[0].organizationId, kOrganization);
  EXPECT_EQ(seen.back()[0].id, "s-web");
  subscription.cancel();
  // A slash would add a segment to the collection path. The error is thrown by the call itself,
  // not delivered to a stream's error handler.
  EXPECT_THAT([&] { surfaces->observeSurfaces("a/b", kProject); }, ThrowsCode("invalid-argument"));
}

TEST_F(PreviewSurfaceGatewayTest, AnAnswerMustCarryAKnownSurfaceOfTheProject) {
  auto scripted = std::make_shared<RivuPreviewSurfaceGatewayImpl>(withScriptedCallables());
  Value good{{"id", "s-1"},           {"organizationId", kOrganization},
             {"projectId", kProject}, {"name", "Web"},
             {"adapterKey", "web"},   {"revision", 1}};
  struct Case {
    const char* name;
    Value answer;
    const char* message;
  };
  // Copies the good surface, replaces one key and wraps it as the callable would answer; good
  // itself stays intact for the next case.
  const auto with = [&good](const char* key, Value value) {
    Value changed = good;
    changed[key] = std::move(value);
    return Value{{"surface", changed}};
  };
  // Two messages are told apart: one for an answer with no surface map in it, one for a surface
  // whose content is unacceptable.
  const std::vector<Case> cases = {
      {"no map", Value("x"), "The preview surface backend returned an invalid response."},
      {"no surface", Value::object(), "The preview surface backend returned an invalid response."},
      {"the record's default adapter", with("adapterKey", "custom"),
       "The preview surface response is invalid."},
      {"another project", with("projectId", "project-2"),
       "The preview surface response is invalid."},
      {"revision zero", with("revision", 0), "The preview surface response is invalid."},
      {"no id", with("id", ""), "The preview surface response is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is captured by value, so the script owns its copy and does not depend on the loop
    // variable.
    callables->script("upsertPreviewSurface", [answer = c.answer](const Value&) { return answer; });
    EXPECT_THAT(scripted->upsertSurface(upsert("surface-key-5")),
                FailsWithCode("data-loss", c.message));
  }
  callables->script("upsertPreviewSurface",
                    [](const Value&) -> Value { throw CallableError("internal", ""); });
  // The code passes through unchanged, but the empty message is replaced by a general one, so the
  // user is never shown a blank error.
  EXPECT_THAT(scripted->upsertSurface(upsert("surface-key-5")),
              FailsWithCode("internal", "The preview surface operation failed."));
  RivuHostedPreviewGatewayImpl hosted(backend);
}

}  // namespace
}  // namespace trevix::test
