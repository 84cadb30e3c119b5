#pragma once

// A test of the foundation gateway on the embedded backend, with a user signed in by e-mail code
// (so the account and its personal organization are made as on a first sign-in).

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "support/email_sign_in_fixture.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix::test {

class FoundationTest : public EmailSignInTest {
 protected:
  void SetUp() override { signInByCode(kAddress, "first"); }

  // `keySuffix` tells the sign-ins of one test apart.
  void signInByCode(const std::string& address, const std::string& keySuffix) {
    const RivuOtpRequestResult requested =
        runTask(gateway.requestEmailOtp(kDevice, address, "foundation-request-" + keySuffix));
    runTask(gateway.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                    .code = mailedCode(address),
                                    .deviceId = kDevice,
                                    .email = address,
                                    .idempotencyKey = "foundation-verify-" + keySuffix}));
    ASSERT_TRUE(auth->currentUser());
  }

  std::string accountId() const { return auth->currentUser()->uid; }

  // Writes past the rules, as the backend's own work would.
  void storeTrusted(const std::string& path, const Value& map) {
    server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                      DocumentReference(path),
                                                      SetMode::Overwrite,
                                                      documentDataFromValue(map),
                                                      {}}},
                                       {});
  }
  void removeTrusted(const std::string& path) {
    server->documents()->commitTrusted(
        {DocumentWrite{
            DocumentWrite::Kind::Delete, DocumentReference(path), SetMode::Overwrite, {}, {}}},
        {});
  }
  // A stored document's fields as the backend holds them; an empty map when it is absent.
  Value stored(const std::string& path) {
    const StoredDocument document = server->documents()->readTrusted(path);
    return document.data ? toValue(*document.data) : Value::object();
  }
  // Changes fields past the rules, as the backend's own work would.
  void mergeTrusted(const std::string& path, const Value& fields) {
    Value map = stored(path);
    map.update(fields);
    storeTrusted(path, map);
  }
  std::string personalOrganizationId() const { return "personal-" + accountId(); }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
};

// A foundation test with one project of the personal organization and helpers for its tickets.
class FoundationProjectTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    organizationId = personalOrganizationId();
    projectId = runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                   .organizationId = organizationId,
                                                   .projectName = "Shop",
                                                   .ticketPrefix = "SHOP"}))
                    .id;
  }

  RivuTicketDraft draft(const std::string& title, std::optional<std::string> key = {}) {
    return runTask(foundation->createTicketDraft({.title = title,
                                                  .organizationId = organizationId,
                                                  .projectId = projectId,
                                                  .idempotencyKey = std::move(key)}));
  }

  // `serial` tells the acceptances of one test apart.
  RivuTicketAcceptance accept(const std::string& title, int serial,
                              RivuTicketLifecycle state = RivuTicketLifecycle::planned) {
    const RivuTicketDraft proposed = draft(title);
    return runTask(foundation->acceptTicketDraft(
        {.draftId = proposed.id,
         .idempotencyKey = "accept-ticket-" + std::to_string(1'000'000 + serial),
         .initialState = state,
         .organizationId = organizationId,
         .projectId = projectId}));
  }

  std::string runPath(const std::string& runId) const {
    return "ostrel/v2/organizations/" + organizationId + "/runs/" + runId;
  }
  std::string hostWorkPath(const std::string& ticketId) const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId + "/hostWork/" +
           ticketId;
  }
  // Changes the run as its document and its host work entry show it.
  void changeRun(const std::string& ticketId, const std::string& runId, const Value& fields) {
    mergeTrusted(runPath(runId), fields);
    Value work = stored(hostWorkPath(ticketId));
    work["run"].update(fields);
    storeTrusted(hostWorkPath(ticketId), work);
  }

  std::string organizationId;
  std::string projectId;
};

}  // namespace trevix::test
