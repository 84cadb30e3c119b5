/*
 * Presents a proposal draft to the editor sheet and passes edits back to it. The view keeps no
 * copy of the text: getters and setters go to the draft, and the draft's notifications are passed
 * on as changed(), so QML reads the error and dismissal state again. closeEditor() waits for the
 * draft to finish and emits closeRequested() only if the draft agrees; m_closing marks that wait.
 */
#include "chat/views/proposal_editor_view.h"

#include "base/async/launch.h"
#include "chat/proposals/proposal_draft_provider_impl.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/chat_worker_profile_text.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

#include <utility>

namespace trevix {

namespace {

QString editorText(const StringValue& value, const StringResolver& resolver) {
  return QString::fromStdString(value.resolve(resolver));
}

}  // namespace

ProposalEditorView::ProposalEditorView(std::shared_ptr<ProposalDraftProviderImpl> draft,
                                       std::shared_ptr<const StringResolver> resolver,
                                       QObject* parent)
    : QObject(parent), m_draft(std::move(draft)), m_resolver(std::move(resolver)) {
  // The draft is shared and can outlive the view, so the listener holds a guarded pointer instead
  // of a bare this.
  const QPointer<ProposalEditorView> self(this);
  m_listener = m_draft->addListener([self] {
    if (self) Q_EMIT self->changed();
  });
}

ProposalEditorView::~ProposalEditorView() {
  *m_alive = false;
  // Removed before the flush: the guarded pointer is cleared only in the QObject base destructor,
  // so a notification from the last save would still reach this half-destroyed view.
  m_draft->removeListener(m_listener);
  // An edit typed within the pause, or one whose save failed, is saved once more.
  m_draft->flush();
  m_draft->dispose();
}

QVariantList ProposalEditorView::fields() const {
  QVariantList list;
  const RivuPlanProposal& proposal = m_draft->proposal();
  for (std::size_t i = 0; i < proposal.mutations.size(); ++i) {
    // The index handed out is the position among all mutations, not among the rows. With a ticket,
    // another kind and a ticket, the rows carry 0 and 2, and the setters need those same numbers.
    if (!ProposalDraftProviderImpl::isTicketMutation(proposal.mutations[i])) continue;
    const int index = static_cast<int>(i);
    list.push_back(QVariantMap{
        {QStringLiteral("index"), index},
        {QStringLiteral("title"), QString::fromStdString(m_draft->title(index))},
        {QStringLiteral("description"), QString::fromStdString(m_draft->description(index))},
        {QStringLiteral("gap"), index > 0 ? 18 : 0}});
  }
  return list;
}

QString ProposalEditorView::saveErrorText() const {
  const std::exception_ptr error = m_draft->saveError();
  if (!error) return {};
  return editorText(localized(FailureString::proposalSaveFailed,
                              {{"error", ActionableErrorText::readable(error)}}),
                    *m_resolver);
}

bool ProposalEditorView::allowsDismissal() const {
  // While a close is waiting, direct dismissal is refused even if the draft would allow it.
  return !m_closing && m_draft->allowsDismissal();
}

QString ProposalEditorView::title() const {
  return editorText(localized(ModalString::editProposal), *m_resolver);
}

QString ProposalEditorView::cancelLabel() const {
  return editorText(localized(AppString::cancel), *m_resolver);
}

QString ProposalEditorView::titleLabel() const {
  return editorText(localized(AppString::title), *m_resolver);
}

QString ProposalEditorView::descriptionLabel() const {
  return editorText(localized(AppString::description), *m_resolver);
}

QVariantList ProposalEditorView::workerModels() const {
  QVariantList list;
  for (const char* model : {"simple", "normal", "complex"}) {
    list.push_back(QVariantMap{
        {QStringLiteral("value"), QString::fromLatin1(model)},
        {QStringLiteral("label"),
         QString::fromStdString(ChatWorkerProfileText::modelLabel(std::string(model)))}});
  }
  return list;
}

void ProposalEditorView::setTitle(int index, const QString& text) {
  // The field that is not being edited is passed as nullopt, so each setter supplies only its own
  // text.
  m_draft->setText(index, text.toStdString(), std::nullopt);
}

void ProposalEditorView::setDescription(int index, const QString& text) {
  m_draft->setText(index, std::nullopt, text.toStdString());
}

void ProposalEditorView::setWorkerModel(int index, const QString& model) {
  m_draft->setWorkerModel(index, model.toStdString());
}

QString ProposalEditorView::workerModel(int index) const {
  // A mutation without a model reads as "complex", which is one of the values workerModels()
  // offers.
  return QString::fromStdString(m_draft->workerModel(index).value_or("complex"));
}

void ProposalEditorView::closeEditor() {
  if (m_closing) return;
  m_closing = true;
  Q_EMIT changed();
  const QPointer<ProposalEditorView> self(this);
  // The coroutine holds its own reference, so the draft survives the wait even if the view is
  // destroyed meanwhile.
  const std::shared_ptr<ProposalDraftProviderImpl> draft = m_draft;
  launch(
      [self, draft]() -> QCoro::Task<void> {
        const bool mayClose = co_await draft->finishEditing();
        // The view may have been deleted during the wait, so no member is touched before this
        // check.
        if (!self) co_return;
        // Cleared whatever the answer, so a refused close leaves the editor usable and
        // closeEditor() can be called again.
        self->m_closing = false;
        Q_EMIT self->changed();
        if (mayClose) Q_EMIT self->closeRequested();
      },
      "close the proposal editor");
}

}  // namespace trevix
