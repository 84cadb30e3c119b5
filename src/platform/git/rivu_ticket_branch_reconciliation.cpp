/*
 * Redacts a reconciliation's command trail once, at construction, before any accessor can return
 * it.
 */
#include "platform/git/rivu_ticket_branch_reconciliation.h"

#include "platform/git/rivu_repository_operation_result.h"

namespace trevix {

RivuTicketBranchReconciliation::RivuTicketBranchReconciliation(Fields fields)
    : m(std::move(fields)) {
  m.commandResults = trailWithoutCredentials(std::move(m.commandResults));
}

}  // namespace trevix
