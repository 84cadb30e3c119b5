#pragma once

// Lifetime: a transaction lives for one run of its body: the store hands it to the body and drops
// it when the body's task has finished; a body keeps no reference to it beyond that.

#include "backend/api/document_snapshot.h"
#include "backend/api/document_write.h"

#include <qcoro/qcorotask.h>

namespace trevix {

// The handle a transaction body reads and writes through. Every read comes before every write;
// the writes are applied when the body returns, all together, and only when none of the read
// documents changed meanwhile (else the body runs again on fresh data).
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Reads from the server. Throws BackendError "invalid-argument" after a write.
  virtual QCoro::Task<DocumentSnapshot> get(DocumentReference document) = 0;

  virtual void set(const DocumentReference& document, DocumentData data,
                   SetMode mode = SetMode::Overwrite) = 0;
  virtual void update(const DocumentReference& document, FieldUpdates updates) = 0;
  virtual void remove(const DocumentReference& document) = 0;
};

}  // namespace trevix
