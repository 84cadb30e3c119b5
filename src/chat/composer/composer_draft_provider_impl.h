#pragma once

// The composer's drafts of one chat session, one per conversation scope: the text being typed,
// the pending images and the last composer failure. Main Chat and sketch texts are stored through
// the account's draft persistence; ticket drafts live for the session only.
//
// Lifetime: made and disposed by the chat session binding, held by std::shared_ptr; the
// persistence outlives it. After dispose() it changes nothing, and a completion in flight only
// drops its record. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "chat/composer/composer_draft_scope.h"
#include "chat/conversation/pending_attachment.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ComposerDraftPersistenceImpl;

enum class ComposerFailure { preparing, sending, stopping, camera, photos, sketch };

// The draft taken for a send: its text as typed and its distinct attachments.
struct ComposerDraftSubmission {
  std::int64_t id = 0;
  std::string text;
  std::vector<PendingAttachment> attachments;
};

class ComposerDraftProviderImpl final : public Listenable,
                                        public std::enable_shared_from_this<ComposerDraftProviderImpl> {
 public:
  explicit ComposerDraftProviderImpl(std::shared_ptr<ComposerDraftPersistenceImpl> persistence);

  void bindScope(std::string projectId, std::optional<std::string> sketchId, bool isSketch,
                 std::optional<std::string> ticketId);
  const std::optional<ComposerDraftScope>& scope() const { return m_scope; }
  std::uint64_t scopeGeneration() const { return m_scopeGeneration; }

  // Reading before the first bind or after dispose is a programming error (logic_error).
  const std::string& text() const;
  std::vector<PendingAttachment> attachments() const;
  std::optional<ComposerFailure> failure() const;

  void updateText(std::string text);
  void addAttachments(std::vector<PendingAttachment> attachments, ComposerDraftScope scope);
  void removeAttachment(const PendingAttachment& attachment);
  void clearFailure();
  void reportFailure(ComposerFailure failure, ComposerDraftScope scope);

  // Empties the current draft; the stored text stays until the send completes.
  ComposerDraftSubmission beginSubmission();
  QCoro::Task<void> completeSubmission(ComposerDraftSubmission submission);
  // Puts the text and attachments back in front of what was typed since; whether it did.
  bool failSubmission(const ComposerDraftSubmission& submission);

  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  struct DraftState {
    std::string text;
    std::vector<PendingAttachment> attachments;
    std::optional<ComposerFailure> failure;
  };
  struct PendingSubmission {
    ComposerDraftScope owner;
    std::int64_t persistenceRevision = 0;
  };

  DraftState& retainDraft(const ComposerDraftScope& scope);
  DraftState& currentDraft();
  const DraftState& currentDraft() const;
  void persistText(const ComposerDraftScope& scope, const std::string& text);
  void notifyOwner(const ComposerDraftScope& scope);

  std::shared_ptr<ComposerDraftPersistenceImpl> m_persistence;
  bool m_disposed = false;
  std::int64_t m_submissionCounter = 0;
  std::uint64_t m_scopeGeneration = 0;
  std::map<ComposerDraftScope, DraftState> m_drafts;
  std::map<std::int64_t, PendingSubmission> m_pendingSubmissions;
  std::optional<ComposerDraftScope> m_scope;
};

}  // namespace trevix
