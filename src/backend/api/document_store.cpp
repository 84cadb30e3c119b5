/*
 * Builds the convenience calls of DocumentStore on its virtual ones. Single writes become a batch
 * of one passed to commit(), and streams wrap listen(), with shared state tying the stream
 * controller to the listener's registration.
 */
#include "backend/api/document_store.h"

#include "backend/api/backend_error.h"
#include "base/async/post.h"

#include <utility>

namespace trevix {

namespace {

// Owned by the store's listener; the stream's cancellation ends both.
template <typename Snapshot>
struct StreamedListener {
  StreamController<Snapshot> controller{StreamKind::SingleListener};
  // The listener's callbacks hold this state, and the state holds the registration. That cycle
  // keeps the listener running until `end` breaks it.
  std::unique_ptr<ListenerRegistration> registration;
};

template <typename Snapshot, typename Listen>
Stream<Snapshot> streamOf(Listen listen) {
  auto state = std::make_shared<StreamedListener<Snapshot>>();
  // The cancel hook is stored in the controller, inside the state, so a strong pointer there would
  // keep the state alive for good.
  std::weak_ptr<StreamedListener<Snapshot>> weak = state;
  Stream<Snapshot> stream = state->controller.stream();
  const auto end = [weak] {
    auto self = weak.lock();
    if (!self || !self->registration) return;
    // Moving the registration out first makes a second call return early, so remove() runs once
    // even if both an error and a cancellation arrive.
    std::shared_ptr<ListenerRegistration> registration = std::move(self->registration);
    registration->remove();
    // Released after this event: the controller must not close the stream from inside its own
    // delivery or hook.
    post([self = std::move(self), registration = std::move(registration)] {});
  };
  state->controller.setOnCancel(end);
  state->registration = listen(
      [state](const Snapshot& snapshot) {
        // A snapshot may still arrive after the stream has closed, and is then dropped.
        if (!state->controller.isClosed()) state->controller.add(snapshot);
      },
      // Holds the state too: the store drops its listener before it reports the error.
      [state, end](const BackendError& error) {
        if (!state->controller.isClosed()) {
          state->controller.addError(std::make_exception_ptr(error));
          state->controller.close();
        }
        end();
      });
  return stream;
}

}  // namespace

Stream<DocumentSnapshot> DocumentStore::snapshots(DocumentReference document,
                                                  ListenOptions options) {
  // Capturing the parameter by reference works because streamOf() calls this lambda before it
  // returns.
  return streamOf<DocumentSnapshot>([this, &document, options](auto onSnapshot, auto onError) {
    return listen(document, options, std::move(onSnapshot), std::move(onError));
  });
}

Stream<QuerySnapshot> DocumentStore::snapshots(Query query, ListenOptions options) {
  return streamOf<QuerySnapshot>([this, &query, options](auto onSnapshot, auto onError) {
    return listen(query, options, std::move(onSnapshot), std::move(onError));
  });
}

DocumentReference DocumentStore::newDocument(const CollectionReference& collection) {
  return collection.document(backend_path::generateDocumentId());
}

QCoro::Task<void> DocumentStore::set(DocumentReference document, DocumentData data, SetMode mode) {
  // The task fails with whatever error commit() reports for the batch.
  WriteBatch batch;
  batch.set(document, std::move(data), mode);
  co_await commit(std::move(batch));
}

QCoro::Task<void> DocumentStore::update(DocumentReference document, FieldUpdates updates) {
  WriteBatch batch;
  batch.update(document, std::move(updates));
  co_await commit(std::move(batch));
}

QCoro::Task<void> DocumentStore::remove(DocumentReference document) {
  WriteBatch batch;
  batch.remove(document);
  co_await commit(std::move(batch));
}

}  // namespace trevix
