#pragma once

// The proposal editor sheet's state for QML: the ticket fields of each ticket mutation from the
// draft, the save error footer, whether the sheet may be dismissed directly, and closing, which
// waits for the saves.
//
// Lifetime: made by the timeline model when an edit is asked for and owned by the sheet's QML
// (released when the sheet closes); it disposes its draft when destroyed. The draft's running save
// keeps the draft, not this view. Runs on the GUI thread.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <memory>

namespace trevix {

class ProposalDraftProviderImpl;
class StringResolver;

class ProposalEditorView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList fields READ fields CONSTANT)
  Q_PROPERTY(QString saveErrorText READ saveErrorText NOTIFY changed)
  Q_PROPERTY(bool allowsDismissal READ allowsDismissal NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
  Q_PROPERTY(QString titleLabel READ titleLabel CONSTANT)
  Q_PROPERTY(QString descriptionLabel READ descriptionLabel CONSTANT)
  Q_PROPERTY(QVariantList workerModels READ workerModels CONSTANT)

 public:
  ProposalEditorView(std::shared_ptr<ProposalDraftProviderImpl> draft,
                     std::shared_ptr<const StringResolver> resolver, QObject* parent = nullptr);
  ~ProposalEditorView() override;

  // One entry per ticket mutation: {index, title, description, workerModel, gap}.
  QVariantList fields() const;
  QString saveErrorText() const;
  bool allowsDismissal() const;
  bool closing() const { return m_closing; }
  QString title() const;
  QString cancelLabel() const;
  QString titleLabel() const;
  QString descriptionLabel() const;
  // {value, label} of each worker model.
  QVariantList workerModels() const;

  Q_INVOKABLE void setTitle(int index, const QString& text);
  Q_INVOKABLE void setDescription(int index, const QString& text);
  Q_INVOKABLE void setWorkerModel(int index, const QString& model);
  Q_INVOKABLE QString workerModel(int index) const;
  // Waits for the saves, then asks the sheet to close when it may; a second call while one runs
  // is ignored.
  Q_INVOKABLE void closeEditor();
  // The sheet was swiped, tapped or backed away from while dismissal was refused.
  Q_INVOKABLE void dismissalRefused() { closeEditor(); }

  // The sheet went: the editor goes after this turn of the loop.
  Q_INVOKABLE void release() { deleteLater(); }

  const std::shared_ptr<ProposalDraftProviderImpl>& draft() const { return m_draft; }

 Q_SIGNALS:
  void changed();
  // The editor may go: the sheet pops itself.
  void closeRequested();

 private:
  std::shared_ptr<ProposalDraftProviderImpl> m_draft;
  std::shared_ptr<const StringResolver> m_resolver;
  std::uint64_t m_listener = 0;
  bool m_closing = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace trevix
