#pragma once

// The host's side of a conversation on the embedded backend: the conversation fixture's account
// ("alice", a member of "org1" with project "proj1") sends messages through the conversation
// gateway, and Macs of that account (each its own installation, enrolled and registered through
// the host gateway) claim and answer them through the same gateway.

#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "platform/host/rivu_identifier_generator.h"
#include "support/conversation_backend_fixture.h"
#include "support/host_gateway_fixture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class ConversationTurnTest : public ConversationBackendTest {
 protected:
  // One installation of the application on a Mac of the account.
  struct Mac {
    std::shared_ptr<MemoryInstallIdentityStore> store =
        std::make_shared<MemoryInstallIdentityStore>();
    std::shared_ptr<RivuHostGatewayImpl> hosts;
  };

  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    gateway = makeGateway();
  }

  Mac mac() {
    Mac made;
    made.hosts = std::make_shared<RivuHostGatewayImpl>(
        backend->services().functions, made.store,
        [](const char*) { return std::optional<std::string>(); });
    return made;
  }

  // Enrolls the Mac's installation (once) and registers a new launch of it.
  RivuHostLaunchIdentity launch(Mac& on) {
    runTask(on.hosts->enrollCurrentInstallation());
    RivuHostLaunchIdentity identity(*on.store->installId, RivuIdentifierGenerator::uuidV4(),
                                    *on.store->proof);
    runTask(on.hosts->registerHost(identity, hostRegistrationDetails()));
    return identity;
  }

  // Sends a message through the conversation gateway and waits until the backend stored it.
  RivuProjectConversationMessage send(std::string body, std::string messageId,
                                      std::optional<std::string> targetTicketId = std::nullopt) {
    RivuProjectConversationSendRequest sending;
    sending.organizationId = kOrganization;
    sending.projectId = kProject;
    sending.conversationId = "project";
    sending.body = std::move(body);
    sending.messageId = std::move(messageId);
    sending.targetTicketId = std::move(targetTicketId);
    return runTask(awaitFuture(gateway->sendMessage(sending).persisted));
  }

  // The work signal of a message as the signal stream emits it.
  std::string signalOf(const std::string& messageId) {
    return realtimeValue("ostrel/v2/conversation_ingress/alice/" + messageId).dump();
  }

  std::optional<RivuProjectConversationTurnLease> claim(const RivuHostLaunchIdentity& identity,
                                                        std::optional<std::string> signal,
                                                        std::vector<std::string> excluded = {}) {
    return runTask(gateway->claimNextTurn(std::move(excluded), identity, std::move(signal)));
  }

  void seedTicket(const std::string& ticketId) {
    seed(
        "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
            "/tickets/" + ticketId,
        Value{{"id", ticketId}, {"rivu", "TR-7"}, {"title", "Fix the login"}, {"state", "active"}});
  }

  Value storedValue(const std::string& path) {
    const std::optional<DocumentData> data = stored(path);
    return data ? toValue(*data) : Value(nullptr);
  }
  Value conversationDocument() {
    return storedValue("ostrel/v2/organizations/org1/projects/proj1/conversations/project");
  }

  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

}  // namespace trevix::test
