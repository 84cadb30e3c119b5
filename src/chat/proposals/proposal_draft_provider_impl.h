#pragma once

// The draft behind an open proposal editor: the edited title, description, worker model and agent
// backend of each mutation (addressed by its index among all mutations), and the save loop that
// writes the edited proposal through the save function, one save at a time, newest values last.
// Typing is saved 350 ms after the last keystroke; choices are saved at once.
//
// Lifetime: made by create() for one open editor and held by std::shared_ptr by the editor's
// adapter, which calls dispose() when the editor goes. A running save loop holds the queue of
// saves and the draft only weakly, so an edit flushed at dispose() is still saved after the draft
// has gone. The caller of finishEditing() keeps the draft alive until it completes. After
// dispose() nothing notifies. The clock must outlive it. Runs on the engine's event loop.

#include "base/async/debounce.h"
#include "base/async/future.h"
#include "chat/proposals/proposal_draft_provider.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;

class ProposalDraftProviderImpl final
    : public ProposalDraftProvider,
      public std::enable_shared_from_this<ProposalDraftProviderImpl> {
 public:
  using SaveFunction = std::function<QCoro::Task<void>(RivuPlanProposal proposal)>;
  static constexpr std::chrono::milliseconds kTextSaveDelay{350};

  static std::shared_ptr<ProposalDraftProviderImpl> create(RivuPlanProposal proposal,
                                                           SaveFunction save, Clock& clock);
  ~ProposalDraftProviderImpl() override;

  // ---- ProposalDraftProvider
  void setText(int index, std::optional<std::string> title,
               std::optional<std::string> description) override;
  void setWorkerModel(int index, std::string workerModel) override;
  void setAgentBackend(int index, std::optional<std::string> backend) override;
  void flush() override;
  RivuPlanProposal editedProposal() const override;
  bool allowsDismissal() const override;
  QCoro::Task<bool> finishEditing() override;
  std::exception_ptr saveError() const override { return m_saveError; }
  void dispose() override;

  void handleTextChanged();
  void recordEdit();
  void recordEditAndSave();
  void queueCurrentProposalIfNeeded();

  const RivuPlanProposal& proposal() const { return m_proposal; }
  static bool isTicketMutation(const RivuPlanMutation& mutation);
  std::string title(int index) const;
  std::string description(int index) const;
  // "simple", "normal" or "complex" for a ticket mutation; none for another.
  std::optional<std::string> workerModel(int index) const;
  std::optional<std::string> agentBackend(int index) const;
  bool isDirty() const { return m_dirty; }
  bool isSaving() const { return m_saves->saving; }

 private:
  ProposalDraftProviderImpl(RivuPlanProposal proposal, SaveFunction save, Clock& clock);
  struct QueuedSave {
    RivuPlanProposal proposal;
    std::int64_t revision = 0;
  };
  // What the save loop needs, shared with it: the next save, the running one and the save itself.
  struct SaveQueue {
    SaveFunction save;
    std::optional<QueuedSave> queued{};
    std::optional<std::int64_t> savingRevision{};
    bool saving = false;
  };
  static void startSaveLoop(std::shared_ptr<SaveQueue> saves,
                            std::weak_ptr<ProposalDraftProviderImpl> draft);
  static QCoro::Task<void> runSaveLoop(std::shared_ptr<SaveQueue> saves,
                                       std::weak_ptr<ProposalDraftProviderImpl> draft);
  void noteSaved(std::int64_t revision, std::exception_ptr failure);
  void publish();

  RivuPlanProposal m_proposal;
  std::shared_ptr<SaveQueue> m_saves;
  Debouncer m_debounce;
  std::map<int, std::string> m_titles;
  std::map<int, std::string> m_descriptions;
  std::map<int, std::string> m_workerModels;
  std::map<int, std::optional<std::string>> m_agentBackends;
  std::int64_t m_editRevision = 0;
  bool m_dirty = false;
  std::exception_ptr m_saveError;
  std::optional<Completer<>> m_drained;
  bool m_disposed = false;
};

}  // namespace trevix
