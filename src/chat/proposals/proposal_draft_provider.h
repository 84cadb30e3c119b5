#pragma once

// The edited ticket fields of one plan proposal while its editor is open, and their saves.
// Runs on the engine's event loop; its tasks do not keep it alive.

#include "base/async/listenable.h"
#include "models/rivu_plan_proposal.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>

namespace trevix {

class ProposalDraftProvider : public Listenable {
 public:
  // Stores the given fields of mutation `index`; a save follows the typing after a short pause.
  virtual void setText(int index, std::optional<std::string> title,
                       std::optional<std::string> description) = 0;
  // A choice (worker model or agent backend) of mutation `index`, saved at once.
  virtual void setWorkerModel(int index, std::string workerModel) = 0;
  virtual void setAgentBackend(int index, std::optional<std::string> backend) = 0;
  virtual void flush() = 0;

  virtual RivuPlanProposal editedProposal() const = 0;
  // Whether the editor may be swiped or tapped away without waiting.
  virtual bool allowsDismissal() const = 0;
  // Saves what is left and tells whether the editor may close.
  virtual QCoro::Task<bool> finishEditing() = 0;
  virtual std::exception_ptr saveError() const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
