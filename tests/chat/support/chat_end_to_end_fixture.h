/*
 * Connects a ChatProviderImpl to the workspace gateway prepared by the base fixture, while
 * projects, tickets, sketches and agents remain recording fakes. A test calls makeChat after
 * SetUp, waits with loaded, and then inspects the visible rows and the saved outbox. The chat has
 * its own log and its own preferences behind its client cache, held by the fixture and shared by
 * each provider it makes.
 */
#pragma once

// The chat provider over the real workspace gateway on the embedded backend, signed in, with one
// project ("Shop") in the chat's project list.

#include "base/log.h"
#include "chat/conversation/chat_provider_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "support/chat_provider_fixture.h"
#include "workspace/workspace_gateway_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

class ChatEndToEndTest : public WorkspaceGatewayTest {
 protected:
  // A second call gives another provider over the same cache, projects and sketches, so it can
  // find what the first one saved; tickets and agents are new each time. The fixture keeps no
  // pointer to the result, so the caller has to hold it and dispose it.
  std::shared_ptr<ChatProviderImpl> makeChat() {
    auto chatContext = std::make_shared<ChatContextAdapter>(
        ChatContextAdapter::Parts{.accountId = "account-1",
                                  .projects = chatProjects,
                                  .tickets = std::make_shared<ChatTestTickets>(),
                                  .sketches = chatSketches,
                                  .agents = std::make_shared<ChatTestAgents>(),
                                  .changes = std::make_shared<Listenable>()});
    return ChatProviderImpl::create(true, chatContext, workspace,
                                    {.clock = &clock,
                                     .log = &chatLog,
                                     .clientCache = chatCache,
                                     .resolveSketchConversation = sketchResolver()});
  }
  std::string mainChat() const { return "project-" + projectId; }
  // Reads the saved outbox and not the provider's state. The account id must be the one given to
  // makeChat, because the entries are looked up by account, conversation and project.
  std::vector<std::string> outboxIds() {
    std::vector<std::string> ids;
    for (const auto& entry :
         runTask(chatCache->readConversationOutbox("account-1", mainChat(), projectId))) {
      ids.push_back(entry.id);
    }
    return ids;
  }
  // The pointer refers to a copy held per thread, and the next call on that thread replaces it.
  // Use the row, or copy it, before calling again. Returns null when the id is not among the
  // messages.
  static const RivuMessage* rowOf(const ChatProviderImpl& chat, const std::string& id) {
    static thread_local std::vector<RivuMessage> held;
    held = chat.state()->messages();
    for (const RivuMessage& message : held) {
      if (message.id == id) return &message;
    }
    return nullptr;
  }
  bool loaded(const ChatProviderImpl& chat) {
    // Both conditions are needed, since a new state starts out synchronizing and connecting. The
    // state is fetched anew on each try because chat.state() may return another object after a
    // change.
    return spinUntil([&chat] {
      const auto state = chat.state();
      return !state->isSynchronizing() && state->syncStatus() == SyncStatus::connected;
    });
  }

  // The workspace gateway's own resolution.
  ChatSketchResolver sketchResolver() {
    // Copied into the resolver so that it shares ownership of the gateway and does not reach back
    // into the fixture.
    const auto gateway = workspace;
    return [gateway](std::string projectId,
                     std::string sketchId) -> QCoro::Task<ChatSketchResolution> {
      const auto resolved = co_await gateway->resolveSketchConversation(std::move(projectId),
                                                                        std::move(sketchId));
      co_return ChatSketchResolution{resolved.aliases, resolved.conversationId};
    };
  }

  // Runs after the base set-up so that projectId can be taken from it.
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    chatProjects->list = {RivuProject{.id = projectId, .name = "Shop"}};
  }

  std::shared_ptr<MemoryLogSink> chatSink = std::make_shared<MemoryLogSink>();
  DebugLog chatLog{clock, chatSink, Duration::zero()};
  std::shared_ptr<ChatTestPreferences> chatPreferences =
      std::make_shared<ChatTestPreferences>();
  // Built from chatPreferences, which therefore has to be declared above it. The same order
  // applies to chatSink and chatLog.
  std::shared_ptr<RivuClientCache> chatCache = RivuClientCache::create(chatPreferences);
  std::shared_ptr<ChatTestProjects> chatProjects = std::make_shared<ChatTestProjects>();
  std::shared_ptr<ChatTestSketches> chatSketches = std::make_shared<ChatTestSketches>();
};

}  // namespace trevix::test
