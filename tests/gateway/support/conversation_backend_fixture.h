/*
 * Builds paths and values for one organization and project, and writes them straight into the
 * server's document and realtime stores, so that a test needs no signed-in client to prepare its
 * data. Document seeding funnels through one trusted commit, and reads for assertions go to the
 * server too, not through the gateway under test. Gateways made here share one set of registries.
 */
#pragma once

// A test on the embedded backend with an organization, its members and a project seeded directly
// through the server (as the foundation's callables would have made them), and a project
// conversation gateway of the test's client.

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "base/async/future.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "support/embedded_backend_fixture.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix::test {

// Wraps a future in a task so that runTask can drive it, as the turn fixture does for a sent
// message. The future is taken by value because the coroutine frame must own it across suspension.
template <typename T>
QCoro::Task<T> awaitFuture(Future<T> future) {
  co_return co_await future;
}

class ConversationBackendTest : public EmbeddedBackendTest {
 protected:
  static constexpr const char* kOrganization = "org1";
  static constexpr const char* kProject = "proj1";

  void SetUp() override {
    EmbeddedBackendTest::SetUp();
    // The std::string conversion is needed since two char pointers can't be joined with +.
    seed("ostrel/v2/organizations/" + std::string(kOrganization),
         Value{{"id", kOrganization}, {"name", "Org"}});
    seedMember("alice");
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"id", kProject}, {"name", "Project"}});
    // Alice's hosts work on the project's runs.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/members/alice",
         Value{{"accountId", "alice"}, {"status", "active"}});
  }

  // A document written by the backend itself, past the rules.
  void seed(const std::string& path, const Value& data) {
    seedData(path, documentDataFromValue(data));
  }
  // Takes data already in document form, which seed() produces from a Value; the commit carries
  // this single write.
  void seedData(const std::string& path, DocumentData data) {
    const DocumentWrite write{.kind = DocumentWrite::Kind::Set,
                              .document = DocumentReference(path),
                              .mode = SetMode::Overwrite,
                              .data = std::move(data),
                              .updates = {}};
    server->documents()->commitTrusted({write}, {}, {});
  }
  // The uid is both the last path segment and the accountId, so the two can't disagree.
  void seedMember(const std::string& uid, const std::string& status = "active") {
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/members/" + uid,
         Value{{"accountId", uid}, {"organizationId", kOrganization}, {"status", status}});
  }

  std::optional<DocumentData> stored(const std::string& path) {
    return server->documents()->readTrusted(path).data;
  }
  // With the default conversation, "m1" gives
  // ostrel/v2/organizations/org1/projects/proj1/conversations/project/messages/m1.
  std::string messagePath(const std::string& messageId,
                          const std::string& conversationId = "project") {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/conversations/" + conversationId + "/messages/" + messageId;
  }
  // Reads with the backend's own caller identity, so the result doesn't depend on who is signed
  // in.
  Value realtimeValue(const std::string& path) {
    return toValue(server->realtime()
                       ->get(RealtimeQuery(RealtimeReference(path)), RealtimeCaller::backend())
                       .stored);
  }
  void realtimeSeed(const std::string& path, const Value& value) {
    server->realtime()->set(RealtimeReference(path), fromValue(value), RealtimeCaller::backend());
  }

  // A null `over` means the fixture's own backend; passing withScriptedCallables() gives a gateway
  // whose callables are scripted.
  std::shared_ptr<RivuProjectConversationGatewayImpl> makeGateway(
      std::shared_ptr<Backend> over = nullptr) {
    return std::make_shared<RivuProjectConversationGatewayImpl>(over ? over : backend, registries);
  }

  // Initialized after the base class, whose clock it needs. GoogleTest builds a new fixture object
  // for each test, so registries don't carry over between tests.
  std::shared_ptr<RivuProjectConversationRegistries> registries =
      std::make_shared<RivuProjectConversationRegistries>(clock);
};

}  // namespace trevix::test
