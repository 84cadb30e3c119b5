/*
 * Tests ticket drafts from creation through update to acceptance, together with the conversation
 * feed entry that mirrors them. Two wrappers around the document store let a test run code between
 * a transaction's first read and its commit, which makes a write conflict happen on demand instead
 * of by timing. The store owns the hook and the transactions it wraps borrow it, so the store must
 * outlive them. The other tests use the fixture's gateway and compare what it returns with what
 * the server has stored.
 */
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_value.h"
#include "backend/api/transaction.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_ticket.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// A transaction that runs `afterRead` once, right after its first read has been answered: the
// moment another writer can change what the transaction read.
class InterposedTransaction final : public Transaction {
 public:
  // The hook is held by reference to the store's own field, not copied. If the transaction body is
  // run again with a new wrapper, that wrapper sees the hook already emptied.
  InterposedTransaction(std::shared_ptr<Transaction> inner, std::function<void()>& afterRead)
      : m_inner(std::move(inner)), m_afterRead(afterRead) {}

  QCoro::Task<DocumentSnapshot> get(DocumentReference document) override {
    QCoro::Task<DocumentSnapshot> reading = m_inner->get(std::move(document));
    DocumentSnapshot snapshot = co_await std::move(reading);
    // The hook is emptied before it is called, so it runs once even if the body reads several
    // documents or is retried. The snapshot was fetched beforehand and is returned unchanged,
    // which leaves the caller holding data that the hook has just made stale.
    if (m_afterRead) std::exchange(m_afterRead, {})();
    co_return snapshot;
  }
  void set(const DocumentReference& document, DocumentData data, SetMode mode) override {
    m_inner->set(document, std::move(data), mode);
  }
  void update(const DocumentReference& document, FieldUpdates updates) override {
    m_inner->update(document, std::move(updates));
  }
  void remove(const DocumentReference& document) override { m_inner->remove(document); }

 private:
  std::shared_ptr<Transaction> m_inner;
  std::function<void()>& m_afterRead;
};

// The client's document store, with the transactions' first reads interposed.
class InterposedStore final : public DocumentStore {
 public:
  explicit InterposedStore(std::shared_ptr<DocumentStore> inner) : m_inner(std::move(inner)) {}

  // Set by a test before it starts the transaction to disturb. While it is empty, the store only
  // passes calls through. Plain reads and batch commits never trigger it.
  std::function<void()> afterRead;

  void setPersistenceEnabled(bool enabled) override { m_inner->setPersistenceEnabled(enabled); }
  QCoro::Task<DocumentSnapshot> get(DocumentReference document, Source source) override {
    return m_inner->get(std::move(document), source);
  }
  QCoro::Task<QuerySnapshot> get(Query query, Source source) override {
    return m_inner->get(std::move(query), source);
  }
  std::unique_ptr<ListenerRegistration> listen(DocumentReference document, ListenOptions options,
                                               DocumentSnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override {
    return m_inner->listen(std::move(document), options, std::move(onSnapshot), std::move(onError));
  }
  std::unique_ptr<ListenerRegistration> listen(Query query, ListenOptions options,
                                               QuerySnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override {
    return m_inner->listen(std::move(query), options, std::move(onSnapshot), std::move(onError));
  }
  QCoro::Task<void> commit(WriteBatch batch) override { return m_inner->commit(std::move(batch)); }
  QCoro::Task<void> runTransaction(TransactionBody body) override {
    // The body is captured by copy because the wrapped one may be called after this function's
    // parameter is gone. The store is captured as a bare pointer, so it has to stay alive until
    // the transaction has finished.
    TransactionBody interposed = [this, body](std::shared_ptr<Transaction> transaction) {
      return body(std::make_shared<InterposedTransaction>(std::move(transaction), afterRead));
    };
    return m_inner->runTransaction(std::move(interposed));
  }

 private:
  std::shared_ptr<DocumentStore> m_inner;
};

// Adds to the project fixture the path of a draft, a direct look at its stored form, and simple
// attachments.
class FoundationDraftsTest : public test::FoundationProjectTest {
 protected:
  std::string draftPath(const std::string& draftId) const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/ticketDrafts/" + draftId;
  }

  // Reads straight from the server, past the gateway and any wrapped store, so it neither triggers
  // the hook nor depends on the code under test. The draft must exist, since the data is
  // dereferenced without a check.
  Value storedDraft(const std::string& draftId) {
    return toValue(*server->documents()->readTrusted(draftPath(draftId)).data);
  }

  static RivuAttachment attachment(int index, RivuAttachmentKind kind) {
    RivuAttachment made;
    made.id = "attachment-" + std::to_string(index);
    made.name = "file-" + std::to_string(index);
    made.kind = kind;
    return made;
  }
};

TEST_F(FoundationDraftsTest, ADraftMovedOnByAnotherWriterMidTransactionIsNotOverwritten) {
  const RivuTicketDraft proposed = draft("Proposed");
  auto store = std::make_shared<InterposedStore>(backend->services().documents);
  // The copied services differ only in the document store. The second gateway therefore works on
  // the same server data as the fixture's own, with only its transactions interposed.
  Backend::Services services = backend->services();
  services.documents = store;
  auto interposed =
      RivuFoundationGatewayImpl::create(std::make_shared<Backend>(services), clock, telemetry);

  // Between the update's read and its commit, another editor saves revision 1.
  store->afterRead = [&] {
    Value other = storedDraft(proposed.id);
    other["title"] = "Edited elsewhere";
    other["revision"] = 1;
    // The write goes directly to the server and replaces the whole document, which is why the
    // other edit starts from the complete stored draft. Sending it through the interposed gateway
    // would put it inside the very update it is meant to disturb.
    server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                      DocumentReference(draftPath(proposed.id)),
                                                      SetMode::Overwrite,
                                                      documentDataFromValue(other),
                                                      {}}},
                                       {});
  };
  // The edit is built from the draft as it was before the other save, so it knows nothing of
  // revision 1.
  RivuTicketDraft edit = proposed;
  edit.title = "Edited here";
  EXPECT_THAT(interposed->updateTicketDraft(edit),
              FailsWithCode<RivuFoundationException>(
                  "aborted", "The ticket draft changed before this update."));
  // The error alone would not prove that nothing was written. The other editor's title and
  // revision must both still be there.
  const Value stored = storedDraft(proposed.id);
  EXPECT_EQ(stored.at("title"), "Edited elsewhere");
  EXPECT_EQ(stored.at("revision"), 1);
}

// A draft an agent saves shows in its conversation's feed as a proposal card the chat can act
// on, and follows the draft when it is accepted.
TEST_F(FoundationDraftsTest, ADraftShowsAsItsConversationsProposalAndFollowsItsAcceptance) {
  const std::string conversationId = "project-" + projectId;
  const RivuTicketDraft created = runTask(
      foundation->createTicketDraft({.title = "Add a road note",
                                     .description = "Write road-note.txt.",
                                     .organizationId = organizationId,
                                     .projectId = projectId,
                                     .idempotencyKey = "conversation-ticket:message-1",
                                     .sourceConversationId = conversationId,
                                     .sourceMessageId = "message-1",
                                     .workTier = "simple"}));
  // The entry's key is derived from the draft id, so the test can find the card without searching
  // the feed, and a later change to the draft lands on the same entry.
  const std::string entryPath = "ostrel/v2/conversation_feed/" + organizationId + "/" + projectId +
                                "/" + conversationId + "/entries/proposal-" + created.id;
  const auto entry = [&] {
    // As a reader sees it: the tree keeps lists as index keys.
    return toValue(realtime_value::present(
        server->realtime()
            ->get(RealtimeQuery(RealtimeReference(entryPath)), RealtimeCaller::backend())
            .stored));
  };
  Value shown = entry();
  // Stops here with the stored content printed if there is no entry, because the lookups below
  // need an object.
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown.at("kind"), "proposal");
  EXPECT_EQ(shown.at("deleted"), false);
  EXPECT_FALSE(shown.value("sortKey", std::string()).empty());
  Value presentation = shown.at("presentation");
  // The conversation id is filled in from the known value before parsing, here and after the
  // acceptance, so these checks do not show whether the stored presentation carries one.
  presentation["conversationId"] = conversationId;
  RivuPlanProposal proposal = RivuPlanProposal::fromMap(presentation);
  EXPECT_EQ(proposal.id, created.id);
  EXPECT_EQ(proposal.canonicalActionId(), created.id);
  EXPECT_EQ(proposal.status, RivuPlanProposalStatus::proposed);
  EXPECT_EQ(proposal.summary, "Add a road note");
  ASSERT_EQ(proposal.mutations.size(), 1u);
  EXPECT_EQ(proposal.mutations[0].kind, RivuPlanMutationKind::createTicket);
  EXPECT_EQ(proposal.mutations[0].data->at("description"), "Write road-note.txt.");
  // The tier the agent chose is the one the card shows and its acceptance keeps.
  EXPECT_EQ(resolveWorkerModel(proposal.mutations[0].data->at("workerModel").get<std::string>()),
            "simple");
  // Kept as a copy, because the entry is read again below. An unchanged key means the acceptance
  // updates the card in place and does not move it within the feed.
  const std::string sortKey = shown.at("sortKey");

  // Accepting with the queued state is what should appear on the card as the queue approval mode.
  // The ticket that results carries the draft's own id, so the card's list of tickets holds just
  // that id.
  runTask(foundation->acceptTicketDraft({.draftId = created.id,
                                         .idempotencyKey = "accept-ticket-1000001",
                                         .initialState = RivuTicketLifecycle::queued,
                                         .organizationId = organizationId,
                                         .projectId = projectId}));
  shown = entry();
  presentation = shown.at("presentation");
  presentation["conversationId"] = conversationId;
  proposal = RivuPlanProposal::fromMap(presentation);
  EXPECT_EQ(proposal.status, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(proposal.approvalMode, RivuPlanProposalApprovalMode::queue);
  EXPECT_EQ(proposal.canonicalTicketIds, std::vector<std::string>{created.id});
  EXPECT_EQ(shown.at("sortKey"), sortKey);

  // A draft of no conversation has no card to show.
  const RivuTicketDraft loose = draft("Loose");
  // Searches the feed of the whole project, not one conversation, so a card filed under any
  // conversation would be found. The feed is not empty at this point, as it holds the card of the
  // first draft.
  EXPECT_TRUE(toValue(server->realtime()
                          ->get(RealtimeQuery(RealtimeReference(
                                    "ostrel/v2/conversation_feed/" + organizationId + "/" +
                                    projectId)),
                                RealtimeCaller::backend())
                          .stored)
                  .dump()
                  .find(loose.id) == std::string::npos);
}

TEST_F(FoundationDraftsTest, DraftsKeepTheFirstSixImagesAndACutExcerpt) {
  // Positions 1 and 4 of the twelve are plain files, which leaves ten images. The first six of
  // those are 0, 2, 3, 5, 6 and 7: files are dropped before the limit is applied, and the order is
  // kept. Counting the files towards the six would end the list at 5.
  std::vector<RivuAttachment> attachments;
  for (int i = 0; i < 12; ++i) {
    attachments.push_back(
        attachment(i, i == 1 || i == 4 ? RivuAttachmentKind::file : RivuAttachmentKind::image));
  }
  struct Case {
    const char* what;
    std::optional<std::string> excerpt;
    std::optional<std::string> author;
    std::optional<std::string> keptExcerpt;
    std::optional<std::string> keptAuthor;
  };
  // Holds 4,001 characters, one more than is kept. The last two take two bytes each in UTF-8, so
  // the kept 3,999 plus one make 4,000 characters but 4,001 bytes. A limit counted in bytes would
  // cut that last character in half, and the comparison would fail.
  const std::string longExcerpt = std::string(3'999, 'x') + "\u00e9\u00e9";
  // Surrounding white space is removed, and text that is blank or empty counts as not given. The
  // author's name has its own limit, which cuts 130 characters to 120.
  const Case cases[] = {
      {"trimmed", std::string("  Make it faster \n"), std::string(" Ada "),
       std::string("Make it faster"), std::string("Ada")},
      {"blank", std::string("   "), std::string(""), std::nullopt, std::nullopt},
      {"cut", longExcerpt, std::string(130, 'a'), std::string(3'999, 'x') + "\u00e9",
       std::string(120, 'a')},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The serial number gives each case its own idempotency key, so that no case is answered with
    // the draft of an earlier one.
    const RivuTicketDraft created = runTask(foundation->createTicketDraft(
        {.title = "With pictures",
         .organizationId = organizationId,
         .projectId = projectId,
         .idempotencyKey = "conversation-ticket:message-" + std::to_string(serial++),
         .requestImages = attachments,
         .requestExcerpt = c.excerpt,
         .requestExcerptAuthor = c.author}));
    std::vector<std::string> kept;
    for (const RivuAttachment& image : created.requestImages) kept.push_back(image.id);
    EXPECT_THAT(kept, testing::ElementsAre("attachment-0", "attachment-2", "attachment-3",
                                           "attachment-5", "attachment-6", "attachment-7"));
    EXPECT_EQ(created.requestExcerpt, c.keptExcerpt);
    EXPECT_EQ(created.requestExcerptAuthor, c.keptAuthor);
    // What is stored reads back the same.
    const Value stored = storedDraft(created.id);
    EXPECT_EQ(stored.at("requestImages").size(), 6u);
    // An excerpt that was dropped may be stored as null or left out altogether; both count as
    // absent.
    EXPECT_EQ(stored.contains("requestExcerpt") && !stored.at("requestExcerpt").is_null(),
              c.keptExcerpt.has_value());
  }
}

}  // namespace
}  // namespace trevix
