/*
 * Puts a ChatProviderImpl on top of a scripted gateway and the recording fakes, so a test decides
 * when each outside answer arrives. Each gateway call is first appended to a public list and then
 * either completed at once or left waiting on its Completer. A typical test binds a project,
 * delivers values to the newest open stream, acts on the provider and looks at the recorded calls
 * or the saved cache. The members are built in declaration order, each from those above it, with
 * the provider last.
 */
#pragma once

// The chat provider over a gateway whose streams, uploads and sends the test drives, recording
// fakes of the workspace around it (projects, tickets, sketches, agents), an in-memory client
// cache, and virtual time.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/log.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_impl.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "shell/adapters/chat_context_adapter.h"
#include "support/chat_context_fakes.h"
#include "support/chat_test_preferences.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/unscripted_chat_gateway.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix::test {

// Streams the test feeds by hand, uploads and sends it completes or fails when it chooses.
class ScriptedChatGateway final : public UnscriptedChatGateway {
 public:
  template <typename T>
  struct Opened {
    std::string conversationId;
    std::shared_ptr<StreamController<T>> controller;
    // Set only for streams of older pages; the other observe calls leave it empty.
    std::optional<RivuConversationFeedCursor> cursor{};
  };
  struct Upload {
    RivuAttachmentUploadRequest request;
    Completer<RivuAttachment> outcome;
  };
  struct Send {
    std::string body;
    std::string conversationId;
    std::string projectId;
    RivuSendUserMessageOptions options;
    Completer<void> outcome;
  };

  std::vector<Opened<std::optional<RivuConversation>>> conversations;
  std::vector<Opened<RivuConversationFeedPage>> latestPages;
  std::vector<Opened<RivuConversationFeedPage>> olderPages;
  // These records are shared with the coroutine that waits on them, so they stay valid when the
  // vector grows or when a test clears it.
  std::vector<std::shared_ptr<Upload>> uploads;
  std::vector<std::shared_ptr<Send>> sends;
  std::vector<RivuWorkspaceConversationControl> controls;
  // Sends complete at once unless held.
  bool holdSends = false;

  // A conversation command (stop, clear, settings): its name, what it was given, and its outcome,
  // completed at once unless its name is held.
  struct Command {
    std::string name;
    Value arguments;
    Completer<void> outcome;
  };
  std::vector<std::shared_ptr<Command>> commands;
  // Looked up when a command is issued. Removing a name later does not release a command already
  // waiting; the test must complete its outcome.
  std::set<std::string> heldCommands;
  std::vector<std::string> clearedNotices;
  std::map<std::string, RivuConversation> stored;

  // Returns the matching commands in the order they were issued, as shared records, so completing
  // an outcome here releases the real caller.
  std::vector<std::shared_ptr<Command>> commandsNamed(const std::string& name) const {
    std::vector<std::shared_ptr<Command>> named;
    for (const auto& command : commands) {
      if (command->name == name) named.push_back(command);
    }
    return named;
  }
  QCoro::Task<void> cancelConversationResponse(std::string conversationId,
                                               std::string projectId) override {
    return command("cancelConversationResponse",
                   {{"conversationId", conversationId}, {"projectId", projectId}});
  }
  QCoro::Task<void> clearConversation(std::string conversationId, std::string projectId) override {
    return command("clearConversation",
                   {{"conversationId", conversationId}, {"projectId", projectId}});
  }
  // The recorded names differ from the fields: model holds the work tier and effort holds the
  // reasoning level. A missing service tier is recorded as an empty Value, so the key is present
  // either way.
  QCoro::Task<void> updateConversationSettings(
      RivuWorkspaceConversationSettings settings) override {
    return command(
        "updateConversationSettings",
        {{"conversationId", settings.conversationId},
         {"model", settings.workTier},
         {"effort", settings.reasoningLevel},
         {"serviceTier", settings.serviceTier ? Value(*settings.serviceTier) : Value()}});
  }
  // Unlike the command for a single conversation, model comes from the field of the same name
  // here, and the list of projects is recorded next to the current one.
  QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      RivuManagerConversationSettings settings) override {
    return command(
        "updateManagerConversationSettingsAcrossProjects",
        {{"model", settings.model},
         {"projectIds", settings.projectIds},
         {"effort", settings.reasoningLevel},
         {"projectId", settings.projectId},
         {"serviceTier", settings.serviceTier ? Value(*settings.serviceTier) : Value()}});
  }
  void notifyConversationCleared(std::string conversationId) override {
    clearedNotices.push_back(std::move(conversationId));
  }
  // The proposal journal: a submitted action stays unresolved until the test resolves it.
  std::map<std::string, RivuProposalAction> journal;
  // Holds canonical action ids, the same keys that the journal uses.
  std::vector<std::string> acknowledged;
  struct ProposalSave {
    RivuPlanProposal proposal;
    Completer<RivuPlanProposal> outcome;
  };
  std::vector<std::shared_ptr<ProposalSave>> proposalSaves;

  std::shared_ptr<RivuProposalActionOutbox> proposalActions() override { return nullptr; }
  // The account's journal is gone, as after a sign-out.
  bool proposalJournalGone = false;
  // The check for a lost journal comes before the lookup, so the call throws even when an entry
  // for this proposal is still in the map.
  std::optional<RivuProposalAction> proposalActionFor(RivuPlanProposal proposal) override {
    if (proposalJournalGone) throw PlatformStateError("Sign in to act on a proposal.");
    const auto it = journal.find(proposal.canonicalActionId());
    return it == journal.end() ? std::nullopt : std::optional(it->second);
  }
  // A second submission for the same canonical id replaces the stored action, so the journal shows
  // the latest approval mode and never two entries for one id.
  QCoro::Task<void> submitProposalAction(
      RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> mode) override {
    journal.insert_or_assign(proposal.canonicalActionId(),
                             RivuProposalAction{.proposal = proposal, .approvalMode = mode});
    co_return;
  }
  // Only notes the id. The entry stays in the journal until the test removes or changes it.
  void acknowledgeProposalAction(RivuPlanProposal proposal) override {
    acknowledged.push_back(proposal.canonicalActionId());
  }
  // Waits until the test completes the save. The caller receives the proposal the test supplies,
  // which may differ from the one recorded.
  QCoro::Task<RivuPlanProposal> updatePlanProposal(RivuPlanProposal proposal) override {
    auto save = std::make_shared<ProposalSave>(ProposalSave{std::move(proposal), {}});
    proposalSaves.push_back(save);
    co_return co_await save->outcome.future();
  }
  // An id that is not in stored gives an empty result and not an error.
  QCoro::Task<std::optional<RivuConversation>> readConversation(std::string id) override {
    const auto it = stored.find(id);
    co_return it == stored.end() ? std::nullopt : std::optional(it->second);
  }

  // Each call opens a new stream and appends it, so after a repeated subscription the newest one
  // is at the back and earlier ones remain for inspection.
  Stream<std::optional<RivuConversation>> observeConversation(std::string id) override {
    return open(conversations, std::move(id));
  }
  // The requested page size is ignored; a test delivers pages of whatever length it needs.
  Stream<RivuConversationFeedPage> observeLatestFeedPage(std::string id, int) override {
    return open(latestPages, std::move(id));
  }
  Stream<RivuConversationFeedPage> observeOlderFeedPage(std::string id,
                                                        RivuConversationFeedCursor cursor,
                                                        int) override {
    Stream<RivuConversationFeedPage> stream = open(olderPages, std::move(id));
    // open has just appended this stream, so back() is the right entry. Opening another stream in
    // between would attach the cursor to the wrong one.
    olderPages.back().cursor = std::move(cursor);
    return stream;
  }
  QCoro::Task<RivuAttachment> uploadAttachment(RivuAttachmentUploadRequest request) override {
    auto upload = std::make_shared<Upload>(Upload{std::move(request), {}});
    uploads.push_back(upload);
    co_return co_await upload->outcome.future();
  }
  QCoro::Task<void> sendUserMessage(std::string body, std::string conversationId,
                                    std::string projectId,
                                    RivuSendUserMessageOptions options) override {
    auto send = std::make_shared<Send>(Send{
        std::move(body), std::move(conversationId), std::move(projectId), std::move(options), {}});
    // The send is recorded before it can complete, so a test sees it in both modes. holdSends is
    // read once per call: switching it off later does not release a waiting send, whose outcome
    // the test must complete itself.
    sends.push_back(send);
    if (!holdSends) send->outcome.complete();
    co_await send->outcome.future();
  }
  // Accepts each request at once. The operation takes over the idempotency key and the sequence
  // moves one past the expected one, so an expected 4 gives 5.
  QCoro::Task<RivuConversationControl> controlConversationExecution(
      RivuWorkspaceConversationControl control) override {
    controls.push_back(control);
    co_return RivuConversationControl{.operationId = control.idempotencyKey,
                                      .sequence = control.expectedControlSequence + 1};
  }

  // The stored attachment for an upload: its address stands for the stored object.
  static RivuAttachment storedAttachment(const RivuAttachmentUploadRequest& request) {
    // Carries over the id, name and type of the request, so a test can complete an upload with a
    // result that matches what was sent. The kind is image whatever the type says.
    return RivuAttachment{.id = request.id,
                          .url = "https://storage.test/" + request.id,
                          .name = request.name,
                          .mimeType = request.mimeType,
                          .kind = RivuAttachmentKind::image};
  }

 private:
  QCoro::Task<void> command(std::string name, Value arguments) {
    auto held = std::make_shared<Command>(Command{std::move(name), std::move(arguments), {}});
    commands.push_back(held);
    // Compares held->name because the parameter was moved into the record above and can no longer
    // be relied on.
    if (!heldCommands.contains(held->name)) held->outcome.complete();
    co_await held->outcome.future();
  }
  template <typename T>
  Stream<T> open(std::vector<Opened<T>>& list, std::string id) {
    auto controller = std::make_shared<StreamController<T>>();
    // The controller is shared between this list and the local variable, so the test can go on
    // adding values after the stream has been handed out.
    list.push_back(Opened<T>{std::move(id), controller});
    return controller->stream();
  }
};

class ChatProviderTest : public ManualClockTest {
 protected:
  // The provider already exists at this point, since its member initializer ran before SetUp. It
  // can still see these projects because the context shares the fake and reads its list on
  // request.
  void SetUp() override {
    projects->list = {RivuProject{.id = "p1", .name = "Shop"},
                      RivuProject{.id = "p2", .name = "Blog"}};
  }
  void TearDown() override {
    // Allows a test to drop the provider itself by resetting the pointer.
    if (provider) provider->dispose();
  }

  // Builds another provider over the same context, gateway and caches, which lets a test check
  // what a later provider restores. It does not replace the member, and TearDown disposes only the
  // member, so a test that keeps the result apart has to dispose it.
  std::shared_ptr<ChatProviderImpl> makeProvider(bool cacheEnabled = true) {
    return ChatProviderImpl::create(
        cacheEnabled, context, gateway,
        ChatProviderImpl::Services{.clock = &clock,
                                   .log = &log,
                                   .clientCache = clientCache,
                                   .warmCaches = warmCaches,
                                   .resolveSketchConversation = resolveSketch()});
  }
  // Answers at once unless `holdResolutions`; then the test completes each.
  struct Resolution {
    std::string projectId;
    std::string sketchId;
    Completer<ChatSketchResolution> outcome;
  };
  ChatSketchResolver resolveSketch() {
    // Captures the two shared pointers and not the fixture. The flag is read on each call, so a
    // test can start or stop holding at any time, but a resolution already waiting still needs its
    // outcome completed.
    return [resolutions = resolutions, held = holdResolutions](
               std::string projectId, std::string sketchId) -> QCoro::Task<ChatSketchResolution> {
      auto resolution = std::make_shared<Resolution>(Resolution{projectId, sketchId, {}});
      resolutions->push_back(resolution);
      if (!*held) {
        // Answers with the aliases of the sketch and a conversation id built from both parts:
        // project p1 and sketch s1 give sketch::p1::s1.
        resolution->outcome.complete(
            ChatSketchResolution{RivuSketchConversationIdentity::aliases(sketchId),
                                 "sketch::" + projectId + "::" + sketchId});
      }
      co_return co_await resolution->outcome.future();
    };
  }
  // Binds the project and lets its Main Chat subscribe.
  void bind(const std::string& projectId = "p1") {
    runTask(provider->bindProject(projectId));
    // Finishing the bind is not enough, as the subscriptions may still be queued. Flushing lets
    // the streams open so that deliver finds one.
    flushEvents();
  }
  static RivuConversation conversation(const std::string& id, const std::string& projectId,
                                       std::int64_t generation = 0) {
    return RivuConversation{.id = id, .projectId = projectId, .conversationGeneration = generation};
  }
  static RivuConversationFeedPage page(std::vector<RivuConversationFeedEntry> entries,
                                       bool complete = true, bool hasMore = false) {
    RivuConversationFeedPage result{.entries = std::move(entries),
                                    .hasOlderEntries = hasMore,
                                    .isLoaded = complete,
                                    .isConnected = true};
    if (!result.entries.empty()) {
      // The cursor for older pages is taken from the first entry, so entries have to be passed
      // oldest first. An empty page has no cursor.
      result.olderCursor = RivuConversationFeedCursor::forEntry(result.entries.front());
    }
    return result;
  }
  // Delivers to the latest open stream of `list`.
  template <typename T>
  void deliver(std::vector<ScriptedChatGateway::Opened<T>>& list, T value) {
    // A failed ASSERT leaves only this helper, and the test goes on after it. The check is still
    // needed, because back() on an empty list is undefined.
    ASSERT_FALSE(list.empty());
    list.back().controller->add(std::move(value));
    // Lets the listeners handle the value before returning, so a test can check the provider's
    // state right after the call.
    flushEvents();
  }
  // Reads the cache directly, so it shows what would survive the provider. The project is fixed to
  // p1, so outboxes of other projects need their own read.
  std::vector<std::string> savedOutboxIds(const std::string& conversationId = "project-p1") {
    std::vector<std::string> ids;
    for (const auto& entry :
         runTask(clientCache->readConversationOutbox("account-1", conversationId, "p1"))) {
      ids.push_back(entry.id);
    }
    return ids;
  }
  std::vector<std::string> logLines() const { return sink->lines(); }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<ChatTestPreferences> preferences = std::make_shared<ChatTestPreferences>();
  std::shared_ptr<RivuClientCache> clientCache = RivuClientCache::create(preferences);
  // Shares its preferences with clientCache, so both caches write to the same stored data.
  std::shared_ptr<RivuProjectConversationCacheStore> warmCaches =
      std::make_shared<RivuProjectConversationCacheStore>(preferences, log);
  std::shared_ptr<ChatTestProjects> projects = std::make_shared<ChatTestProjects>();
  std::shared_ptr<ChatTestTickets> tickets = std::make_shared<ChatTestTickets>();
  std::shared_ptr<ChatTestSketches> sketches = std::make_shared<ChatTestSketches>();
  std::shared_ptr<ChatTestAgents> agents = std::make_shared<ChatTestAgents>();
  std::shared_ptr<Listenable> changes = std::make_shared<Listenable>();
  std::shared_ptr<ChatContext> context =
      std::make_shared<ChatContextAdapter>(ChatContextAdapter::Parts{.accountId = "account-1",
                                                                     .projects = projects,
                                                                     .tickets = tickets,
                                                                     .sketches = sketches,
                                                                     .agents = agents,
                                                                     .changes = changes});
  std::shared_ptr<ScriptedChatGateway> gateway = std::make_shared<ScriptedChatGateway>();
  // Held through a shared pointer because the resolver copies it; entries it adds are visible
  // here, and it stays valid for as long as a provider keeps the resolver.
  std::shared_ptr<std::vector<std::shared_ptr<Resolution>>> resolutions =
      std::make_shared<std::vector<std::shared_ptr<Resolution>>>();
  std::shared_ptr<bool> holdResolutions = std::make_shared<bool>(false);
  // Must stay last: makeProvider reads the context, gateway, caches and resolver state, and those
  // declared below it would not be constructed yet.
  std::shared_ptr<ChatProviderImpl> provider = makeProvider();
};

}  // namespace trevix::test
