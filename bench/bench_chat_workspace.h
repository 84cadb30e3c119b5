/*
 * Signs a user in through the emailed code, creates a project through the foundation gateway and
 * binds a chat to it, all on the calling thread. Tasks are driven by turning the event loop until
 * they finish, so a Qt application object has to exist first. The member initializers build the
 * chain from server to backend to gateways in declaration order; the constructor body then signs
 * in, creates the project, and makes and binds the chat, each step using what the one before it
 * produced.
 */
#pragma once

// A signed-in user with one project on the embedded backend, the real workspace gateway over it
// and the chat bound to it, for the chat benchmarks; and turning the event loop until a condition
// holds.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/async/listenable.h"
#include "base/log.h"
#include "chat/conversation/chat_provider_impl.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_email_otp_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "shell/adapters/chat_context_adapter.h"
#include "support/chat_context_fakes.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace bench {

namespace fs = std::filesystem;
using SendBenchClock = std::chrono::steady_clock;

// The condition is tested before each pass, so one that already holds returns without processing
// events. A pass sleeps while no event is pending, and there is no time limit: the condition has
// to come true through an event of this thread, or the call does not return.
template <typename Predicate>
void sendBenchSpin(Predicate done) {
  QEventLoop loop;
  while (!done()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs a task to its end from ordinary code: it becomes a Future, the loop turns until that is
// done, and its result is returned.
template <typename T>
T sendBenchRun(QCoro::Task<T> task) {
  Future<T> future = toFuture(std::move(task));
  sendBenchSpin([&] { return future.isDone(); });
  return future.result();
}

// The six digits of the newest sign-in message in the server's mailbox.
inline std::string sendBenchMailedCode(const fs::path& mailbox) {
  // Directory iteration has no fixed order, so the paths are sorted and the last is taken; this
  // relies on file names that sort by age. The mailbox must hold at least one message.
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(mailbox)) messages.push_back(entry.path());
  std::sort(messages.begin(), messages.end());
  std::ifstream file(messages.back());
  std::stringstream text;
  text << file.rdbuf();
  const std::string body = text.str();
  const std::string lead = "Your code is ";
  // The lead is 13 characters long, so if it starts at offset 40 the code is read from offsets 53
  // to 58.
  return body.substr(body.find(lead) + lead.size(), 6);
}

// A signed-in user with one project, the workspace gateway over it and the chat bound to it.
struct SendBenchWorkspace {
  SendBenchWorkspace() {
    const std::string device = "0123456789abcdef01234567";
    const std::string address = "alice@example.com";
    const RivuOtpRequestResult requested =
        sendBenchRun(otp.requestEmailOtp(device, address, "bench-request-0001"));
    // Verification repeats the device and address of the request and names its challenge. The code
    // is read only now, after the request has completed.
    sendBenchRun(otp.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                     .code = sendBenchMailedCode(server->mailboxFolder()),
                                     .deviceId = device,
                                     .email = address,
                                     .idempotencyKey = "bench-verify-0001"}));
    // The organization's id is derived from the signed-in user, so uid "u1" gives "personal-u1";
    // currentUser() is dereferenced and needs the sign-in above.
    const std::string organizationId = "personal-" + auth->currentUser()->uid;
    const RivuFoundationProject created =
        sendBenchRun(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                .organizationId = organizationId,
                                                .projectName = "Shop",
                                                .ticketPrefix = "SHOP"}));
    projectId = created.id;
    // The context holds this same object, so the project is listed there before the chat is
    // created and bound to it.
    projects->list = {RivuProject{.id = projectId, .name = "Shop"}};
    chat = ChatProviderImpl::create(true, context, workspace,
                                    {.clock = &clock, .log = &log, .clientCache = cache});
    sendBenchRun(chat->bindProject(projectId));
    // The end of the bind is not taken as the end of synchronizing; waiting here keeps that work
    // out of what a benchmark measures afterwards.
    sendBenchSpin([this] { return !chat->state()->isSynchronizing(); });
  }
  // The chat goes first because it was created over the workspace. Both are disposed while the
  // backend, clock and log they were built on still exist.
  ~SendBenchWorkspace() {
    chat->dispose();
    workspace->dispose();
  }

  // This run's own files (the proposal journal, the client cache), removed with it.
  QTemporaryDir scratch;
  // The initializers below use the clock, and the chat gets its address, so it has to stay ahead
  // of them in declaration order.
  ManualClock clock;
  DebugLog log{clock, std::make_shared<MemoryLogSink>()};
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  // Held as a member so that the download server lives as long as the workspace.
  std::shared_ptr<BackendSocketServer> downloads =
      serveEmbeddedDownloads(server, std::nullopt, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  // Shared by the code sign-in and the workspace gateway, so a sign-in through `otp` shows in the
  // currentUser() read by the constructor.
  std::shared_ptr<AuthGatewayImpl> auth =
      AuthGatewayImpl::create(backend->services().authentication);
  RivuEmailOtpGatewayImpl otp{auth, backend->services().functions};
  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  fs::path journal = fs::path(scratch.path().toStdString()) / "journal";
  std::shared_ptr<RivuFoundationWorkspaceGateway> workspace =
      RivuFoundationWorkspaceGateway::create(
          RivuGatewayServices{.backend = backend,
                              .auth = auth,
                              .telemetry = telemetry,
                              .proposalJournalRoot = journal},
          std::make_shared<RivuProjectConversationGatewayImpl>(
              backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
          foundation, clock);
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(EmbeddedPreferencesStore::create(
      (fs::path(scratch.path().toStdString()) / "client-cache.db").string()));
  std::shared_ptr<test::ChatTestProjects> projects = std::make_shared<test::ChatTestProjects>();
  // The account id here is a fixed text, separate from the uid of the user who signs in.
  std::shared_ptr<ChatContext> context = std::make_shared<ChatContextAdapter>(
      ChatContextAdapter::Parts{.accountId = "bench-account",
                                .projects = projects,
                                .tickets = std::make_shared<test::ChatTestTickets>(),
                                .sketches = std::make_shared<test::ChatTestSketches>(),
                                .agents = std::make_shared<test::ChatTestAgents>(),
                                .changes = std::make_shared<Listenable>()});
  std::string projectId;
  // Created in the constructor's body, since it needs the signed-in user's project; as the last
  // member it is released first.
  std::shared_ptr<ChatProviderImpl> chat;
};

// Counts the messages that carry a conversationSequence and tells whether there are at least
// `count`: with three messages of which two carry one, 2 is reached and 3 is not. A count of zero
// holds even for an empty chat.
inline bool sendBenchDurable(const ChatProviderImpl& chat, std::size_t count) {
  const auto state = chat.state();
  std::size_t durable = 0;
  for (const RivuMessage& message : state->messages()) {
    if (message.conversationSequence) ++durable;
  }
  return durable >= count;
}

}  // namespace bench
}  // namespace trevix
