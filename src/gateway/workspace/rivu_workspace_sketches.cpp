/*
 * Lists, saves and deletes a project's sketches and looks up a sketch's conversation, resolving
 * the project's organization first because the storage location depends on it. A save enters a
 * registry of running saves, waits for the earlier save of the same sketch, then writes in a
 * transaction that refuses once a deletion marker exists. A live list lets the client cache
 * recover its outboxes, then follows server snapshots and hands confirmed lists on one at a time.
 * Work that waits either copies what it needs beforehand or goes through a weak guard, because the
 * family may be gone when it resumes.
 */
#include "gateway/workspace/rivu_workspace_sketches.h"

#include "backend/api/backend.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/api/transaction.h"
#include "backend/contract/sketch_callables.h"
#include "base/async/post.h"
#include "base/async/serial_queue.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/auth/auth_gateway.h"
#include "gateway/core/call_callable.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_sketch_document.h"
#include "gateway/workspace/rivu_workspace_conversations.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Both ids become parts of storage paths and registry keys, so an empty one is refused before
// either is built. The callers are coroutines, so the error reaches their caller at the co_await.
// Only emptiness is checked; an id made of blanks passes.
void requireSketchIds(const std::string& projectId, const std::string& sketchId) {
  if (sketchId.empty() || projectId.empty()) {
    throw Error("invalid_argument", std::string(RivuWorkspaceSketches::kSketchIdsRequiredMessage));
  }
}

// An invalid future stands for "no earlier save" and finishes at once, so writeSketch can await
// the result without telling the two cases apart.
QCoro::Task<void> ignoringFailure(Future<void> future) {
  if (!future.isValid()) co_return;
  try {
    co_await future;
  } catch (...) {
    // Only the order matters to the waiter; the failure belongs to whoever started that save.
  }
}

// The live list of one project's sketches: it decodes the server's snapshots and, one list after
// another, retires the outboxes of sketches that left the list before handing the list on.
struct SketchListState : std::enable_shared_from_this<SketchListState> {
  StreamController<std::vector<RivuSketch>> controller{StreamKind::SingleListener};
  StreamSubscription snapshots;
  std::shared_ptr<RivuClientCache> cache;
  // The account at the time the list was opened. Outboxes are retired under it even if someone
  // else signs in while the list is open.
  std::string accountId;
  std::string projectId;
  // The ids of the last accepted snapshot. Absent until the first one arrives, which therefore
  // retires nothing; an empty set would instead mean that a confirmed list had no sketches.
  std::optional<std::set<std::string>> previousIds;
  // Retiring outboxes takes time, so without this queue a quick later list could overtake a slower
  // earlier one and the listener would end on stale sketches.
  SerialQueue emissions;
  // Means finished rather than only failed: release() sets it on an ordinary cancel too, and from
  // then on snapshots and queued lists are ignored.
  bool failed = false;
  // Held while the list is followed; release() drops it.
  std::shared_ptr<SketchListState> keepAlive;

  // Static and fed with copies, so a running emission does not depend on the state. If the
  // listener cancels midway, the outboxes can still be retired and only the delivery is dropped.
  static QCoro::Task<void> emit(std::weak_ptr<SketchListState> weak,
                                std::shared_ptr<RivuClientCache> cache, std::string accountId,
                                std::string projectId, std::vector<std::string> retired,
                                std::vector<RivuSketch> list) {
    for (std::string& sketchId : retired) {
      if (!cache) break;
      co_await cache->retireSketchOutbox(accountId, projectId, std::move(sketchId));
    }
    // The state is looked up again after the waits above, since it may have been released or have
    // failed in the meantime.
    if (auto self = weak.lock(); self && !self->failed) self->controller.add(std::move(list));
  }

  // Stops following the server and lets the state go once the current event is delivered.
  void release() {
    failed = true;
    snapshots.cancel();
    // Clearing the handler keeps a later cancel from entering release() again.
    controller.setOnCancel({});
    // This may run inside a callback of the state's own subscription or controller. Dropping the
    // last reference here would destroy them while they are still on the call stack, so the
    // reference is handed to a posted task.
    post([keep = std::move(keepAlive)] {});
  }

  // Ends the list with a single error: the first caller sends it and closes the stream, and
  // release() sets the flag that turns later calls away.
  void fail(std::exception_ptr error) {
    if (failed) return;
    controller.addError(std::move(error));
    controller.close();
    release();
  }

  void receive(const QuerySnapshot& snapshot) {
    // Snapshots from the cache or with unsent local writes are not confirmed by the server.
    // Comparing ids against one of them could make a sketch look removed and retire an outbox that
    // is still needed.
    if (failed || snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) return;
    std::vector<RivuSketch> list;
    try {
      for (const DocumentSnapshot& document : snapshot.documents()) {
        RivuSketch sketch = RivuSketchDocument::sketchOf(document.data());
        if (!sketch.id.empty()) list.push_back(std::move(sketch));
      }
    } catch (...) {
      // One document that cannot be decoded ends the whole list. Skipping it instead would make
      // its sketch look removed below and retire its outbox.
      fail(std::current_exception());
      return;
    }
    // The times are compared as text, which matches time order as long as they share one format
    // and zone: "2024-03-02T08:00:00Z" sorts before "2024-03-01T09:00:00Z" here. Equal times keep
    // the server's order.
    std::stable_sort(list.begin(), list.end(), [](const RivuSketch& a, const RivuSketch& b) {
      return a.updatedAtIso8601 > b.updatedAtIso8601;
    });
    std::set<std::string> ids;
    for (const RivuSketch& sketch : list) ids.insert(sketch.id);
    std::vector<std::string> retired;
    // With previous ids {a, b, c} and new ids {a, c, d}, only b is retired; d is new and needs
    // nothing.
    if (previousIds) {
      for (const std::string& id : *previousIds) {
        if (!ids.contains(id)) retired.push_back(id);
      }
    }
    // Updated on receipt, not on delivery, so the next snapshot is compared with this one even
    // while this list still waits in the queue.
    previousIds = std::move(ids);
    std::weak_ptr<SketchListState> weak = weak_from_this();
    Future<void> emitted =
        emissions.enqueue([weak, cache = cache, accountId = accountId, projectId = projectId,
                           retired = std::move(retired), list = std::move(list)]() mutable {
          return emit(weak, cache, accountId, projectId, std::move(retired), std::move(list));
        });
    // An outbox that could not be retired ends the list with that error instead of passing the
    // list on as if the cleanup had worked.
    emitted.whenDone([weak, emitted] {
      if (!emitted.hasError()) return;
      if (auto self = weak.lock()) self->fail(emitted.error());
    });
  }
};

}  // namespace

// The constructor is private and out of reach for std::make_shared, hence the plain new. The
// object has to be owned by a shared_ptr because the methods hand out weak guards to it.
std::shared_ptr<RivuWorkspaceSketches> RivuWorkspaceSketches::create(Services services) {
  return std::shared_ptr<RivuWorkspaceSketches>(new RivuWorkspaceSketches(std::move(services)));
}

RivuWorkspaceSketches::RivuWorkspaceSketches(Services services) : m_services(std::move(services)) {}

std::string RivuWorkspaceSketches::signedInAccount() const {
  const std::optional<AuthUser> user =
      m_services.auth ? m_services.auth->currentUser() : std::nullopt;
  return user ? text::trim(user->uid) : std::string();
}

void RivuWorkspaceSketches::setClientCache(std::shared_ptr<RivuClientCache> cache) {
  m_clientCache = std::move(cache);
}

// ---- Saves in flight

std::shared_ptr<RivuWorkspaceSketches::PendingSketchWrites>
RivuWorkspaceSketches::currentPendingSketchWrites() {
  // The reconciler, when given, decides which account is current; the signed-in uid is only the
  // fallback.
  const std::string account =
      m_services.reconcileAccount ? m_services.reconcileAccount() : signedInAccount();
  // A changed account gets a fresh, empty registry instead of a cleared one. Callbacks of older
  // saves hold the old registry weakly, so they cannot erase entries of the new account.
  if (!m_pendingSketchWrites || account != m_pendingSketchWritesAccount) {
    m_pendingSketchWrites = std::make_shared<PendingSketchWrites>();
    m_pendingSketchWritesAccount = account;
  }
  return m_pendingSketchWrites;
}

void RivuWorkspaceSketches::registerPendingSketchWrite(const std::string& projectId,
                                                       const std::string& sketchId,
                                                       Future<void> write) {
  const std::shared_ptr<PendingSketchWrites> writes = currentPendingSketchWrites();
  // Project "p1" and sketch "s1" give "p1/s1". pendingSketchWrite builds the same key, so the two
  // must change together.
  const std::string key = projectId + "/" + sketchId;
  (*writes)[key] = write;
  // A later save of the same sketch that is still running keeps its entry.
  write.whenDone([weak = std::weak_ptr<PendingSketchWrites>(writes), key] {
    const std::shared_ptr<PendingSketchWrites> registry = weak.lock();
    if (!registry) return;
    // Suppose saves 1 and 2 of a sketch overlap. The entry then holds save 2; when save 1 ends,
    // the entry found is not done and stays, and the end of save 2 removes it.
    const auto it = registry->find(key);
    if (it != registry->end() && it->second.isDone()) registry->erase(it);
  });
}

// Not const, because the lookup itself may switch to a new registry when the account has changed.
std::optional<Future<void>> RivuWorkspaceSketches::pendingSketchWrite(const std::string& projectId,
                                                                      const std::string& sketchId) {
  const std::shared_ptr<PendingSketchWrites> writes = currentPendingSketchWrites();
  const auto it = writes->find(projectId + "/" + sketchId);
  if (it == writes->end()) return std::nullopt;
  return it->second;
}

bool RivuWorkspaceSketches::hasPendingSketchSave(const std::string& projectId,
                                                 const std::string& sketchId) {
  return pendingSketchWrite(projectId, sketchId).has_value();
}

// ---- Sketches

QCoro::Task<CollectionReference> RivuWorkspaceSketches::sketchCollection(std::string projectId) {
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  co_return RivuFoundationPaths::sketches(organizationId, projectId);
}

// Chains the saves of a sketch: with three started in a row, the third waits for the second and
// the second for the first. Everything up to the final wait runs during the call, so the save is
// already registered when the caller gets the task back.
QCoro::Task<void> RivuWorkspaceSketches::saveSketch(RivuSketch sketch) {
  requireSketchIds(sketch.projectId, sketch.id);
  // Has to be read before the new save is registered; otherwise the save would find its own future
  // here and wait for itself forever.
  std::optional<Future<void>> previous = pendingSketchWrite(sketch.projectId, sketch.id);
  Completer<void> done;
  Future<void> saved = done.future();
  registerPendingSketchWrite(sketch.projectId, sketch.id, saved);
  // The error handler covers a failure that escapes writeSketch. Without it the future would stay
  // open and later saves of this sketch would wait on it.
  launch(writeSketch(weakGuard(this), previous.value_or(Future<void>()), std::move(sketch), done),
         [done](std::exception_ptr error) { done.tryCompleteError(std::move(error)); });
  co_await saved;
}

QCoro::Task<RivuWorkspaceSketches::SketchConversation>
RivuWorkspaceSketches::resolveSketchConversation(std::string projectId, std::string sketchId) {
  requireSketchIds(projectId, sketchId);
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversations;
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  Stream<std::optional<RivuProjectConversation>> records =
      conversations->observeProjectConversation("sketch-" + sketchId, organizationId, projectId);
  QCoro::Task<std::optional<RivuProjectConversation>> reading = records.first();
  const std::optional<RivuProjectConversation> record = co_await std::move(reading);
  SketchConversation resolved;
  resolved.aliases = RivuSketchConversationIdentity::aliases(sketchId);
  // For project "p1" and sketch "s1" the workspace id is "sketch::p1::s1", while the stored record
  // is read as "sketch-s1". The ids and aliases are filled in even when no record exists; only the
  // conversation stays empty.
  resolved.conversationId = "sketch::" + projectId + "::" + sketchId;
  if (record) {
    resolved.conversation =
        RivuWorkspaceConversations::workspaceConversation(resolved.conversationId, *record);
  }
  co_return resolved;
}

QCoro::Task<void> RivuWorkspaceSketches::writeSketch(WeakGuard<RivuWorkspaceSketches> guard,
                                                     Future<void> previous, RivuSketch sketch,
                                                     Completer<void> done) {
  co_await ignoringFailure(previous);
  std::exception_ptr failure;
  try {
    std::shared_ptr<RivuWorkspaceSketches> self = guard.lock();
    if (!self) throw Error("cancelled", "The workspace gateway is gone.");
    // Read after the wait for the earlier save, so the document is stamped with the account signed
    // in at this moment.
    const std::string accountId = self->signedInAccount();
    std::shared_ptr<DocumentStore> store = self->m_services.backend->services().documents;
    QCoro::Task<CollectionReference> resolving = self->sketchCollection(sketch.projectId);
    // The lookup has already taken what it needs from the family, so the strong reference is
    // dropped to avoid keeping the family alive across the waits.
    self.reset();
    const CollectionReference sketches = co_await std::move(resolving);
    const DocumentReference document = sketches.document(sketch.id);
    // The markers live in a collection beside the sketches, under the sketch's own id.
    // isSketchDeleted reads the same path, so both must stay in step.
    const DocumentReference marker =
        sketches.parent()->collection("sketchDeletions").document(sketch.id);
    DocumentData data = RivuSketchDocument::dataOf(sketch);
    // These two replace whatever the sketch's own data holds under the same names, so the time
    // comes from the server and not from the client's clock.
    data["updatedByAccountId"] = BackendValue(accountId);
    data["updatedAt"] = BackendValue::serverTimestamp();
    TransactionBody body = [document, marker,
                            data](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
      // The marker is read inside the transaction, so a deletion cannot slip in unnoticed between
      // the check and the write. Merging keeps stored fields that the data does not mention.
      const DocumentSnapshot deletion = co_await transaction->get(marker);
      if (deletion.exists()) throw Error("invalid_state", std::string(kSketchDeletedMessage));
      transaction->set(document, data, SetMode::Merge);
    };
    co_await store->runTransaction(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Settling the future wakes saveSketch, the next save in the chain and the registry's cleanup.
    // The try variants tolerate a future that is already settled.
    done.tryCompleteError(failure);
  } else {
    done.tryComplete();
  }
}

QCoro::Task<void> RivuWorkspaceSketches::deleteSketch(RivuSketch sketch) {
  requireSketchIds(sketch.projectId, sketch.id);
  std::shared_ptr<Backend> backend = m_services.backend;
  std::shared_ptr<RivuClientCache> cache = m_clientCache;
  // Taken before the first wait, so the outbox retired at the end belongs to the account that
  // asked for the deletion.
  const std::string accountId = signedInAccount();
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(sketch.projectId);
  const std::string organizationId = co_await std::move(resolving);
  contract::DeleteProjectSketch::Request request{
      .organizationId = organizationId, .projectId = sketch.projectId, .sketchId = sketch.id};
  QCoro::Task<contract::DeleteProjectSketch::Answer> deleting =
      callCallable<contract::DeleteProjectSketch>(backend->services().functions,
                                                  std::move(request));
  co_await std::move(deleting);
  // Reached only when the backend call succeeded. If it throws, the outbox stays and the unsent
  // changes of a sketch that may still exist are kept.
  if (cache) co_await cache->retireSketchOutbox(accountId, sketch.projectId, sketch.id);
}

QCoro::Task<bool> RivuWorkspaceSketches::isSketchDeleted(std::string projectId,
                                                         std::string sketchId) {
  std::shared_ptr<DocumentStore> store = m_services.backend->services().documents;
  QCoro::Task<CollectionReference> resolving = sketchCollection(projectId);
  const CollectionReference sketches = co_await std::move(resolving);
  const DocumentReference marker =
      sketches.parent()->collection("sketchDeletions").document(sketchId);
  const DocumentSnapshot snapshot = co_await store->get(marker, Source::Server);
  co_return snapshot.exists();
}

Stream<std::vector<RivuSketch>> RivuWorkspaceSketches::observeSketches(std::string projectId) {
  internal::DeferredSource<std::vector<RivuSketch>> open =
      [guard = weakGuard(this),
       projectId]() -> QCoro::Task<std::optional<Stream<std::vector<RivuSketch>>>> {
    return openSketchList(guard, projectId);
  };
  return internal::deferredStream<std::vector<RivuSketch>>(std::move(open));
}

// Gives no stream when the family is gone. Otherwise it copies the collaborators, releases the
// family and sets up a state that lives on its own.
QCoro::Task<std::optional<Stream<std::vector<RivuSketch>>>> RivuWorkspaceSketches::openSketchList(
    WeakGuard<RivuWorkspaceSketches> guard, std::string projectId) {
  std::shared_ptr<RivuWorkspaceSketches> self = guard.lock();
  if (!self) co_return std::nullopt;
  std::shared_ptr<DocumentStore> store = self->m_services.backend->services().documents;
  std::shared_ptr<RivuClientCache> cache = self->m_clientCache;
  const std::string accountId = self->signedInAccount();
  QCoro::Task<CollectionReference> resolving = self->sketchCollection(projectId);
  self.reset();
  const CollectionReference sketches = co_await std::move(resolving);

  // Recovery is finished before the server is followed, so a failure in it surfaces before a list
  // is delivered.
  if (cache) {
    RivuClientCache::SketchDeletedTest isDeleted =
        [guard, projectId](std::string sketchId) -> QCoro::Task<bool> {
      std::shared_ptr<RivuWorkspaceSketches> family = guard.lock();
      // Throws instead of answering false, because false would tell the cache that the sketch
      // still exists although nobody asked the server.
      if (!family) throw Error("cancelled", "The workspace gateway is gone.");
      return family->isSketchDeleted(projectId, std::move(sketchId));
    };
    co_await cache->recoverSketchOutboxes(accountId, std::move(isDeleted), projectId);
  }

  auto state = std::make_shared<SketchListState>();
  state->cache = std::move(cache);
  state->accountId = accountId;
  state->projectId = projectId;
  const std::weak_ptr<SketchListState> weak = state;
  // Metadata changes are requested because receive() skips unconfirmed snapshots. When the server
  // merely confirms what was already known, only the flags change, and that event is the one that
  // lets the list through.
  state->snapshots =
      store->snapshots(Query(sketches), ListenOptions{.includeMetadataChanges = true})
          .listen(
              [weak](const QuerySnapshot& snapshot) {
                if (auto held = weak.lock()) held->receive(snapshot);
              },
              [weak](std::exception_ptr error) {
                if (auto held = weak.lock()) held->fail(std::move(error));
              });
  // The listener keeps the list going; cancelling it lets the state go.
  state->controller.setOnCancel([weak] {
    if (auto held = weak.lock()) held->release();
  });
  // The state deliberately owns itself, since the callbacks hold it only weakly. release() breaks
  // the cycle, on cancel or on failure.
  state->keepAlive = state;
  co_return state->controller.stream();
}

}  // namespace trevix
