#pragma once

// The repository connection sheet for QML: its texts, the folder path, the inspection's
// warnings, the error line and its actions over the sheet's state. When a link or relink
// succeeds it asks to close with that result.
//
// Lifetime: owned by the projects scope until the sheet has closed; it shares the sheet's state.
// Actions in flight end quietly when it is gone. Runs on the GUI thread.

#include "gateway/foundation/rivu_foundation_project.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace trevix {

class RepositoryConnectionSheetState;
class StringResolver;
class StringValue;

class RepositoryConnectionSheetView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString description READ description CONSTANT)
  Q_PROPERTY(QString fieldLabel READ fieldLabel CONSTANT)
  Q_PROPERTY(QString fieldHint READ fieldHint CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)
  Q_PROPERTY(QString checkoutPath READ checkoutPath NOTIFY changed)
  Q_PROPERTY(QString chooseLabel READ chooseLabel NOTIFY changed)
  Q_PROPERTY(QString submitLabel READ submitLabel CONSTANT)
  Q_PROPERTY(bool idle READ idle NOTIFY changed)
  Q_PROPERTY(QString initializeWarning READ initializeWarning NOTIFY changed)
  Q_PROPERTY(QString repositoryRootWarning READ repositoryRootWarning NOTIFY changed)
  Q_PROPERTY(bool showsRepositoryRoot READ showsRepositoryRoot NOTIFY changed)
  Q_PROPERTY(QString repositoryRootLabel READ repositoryRootLabel CONSTANT)
  Q_PROPERTY(QString gitHubRepository READ gitHubRepository NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  RepositoryConnectionSheetView(std::shared_ptr<RepositoryConnectionSheetState> state,
                                std::shared_ptr<const StringResolver> resolver,
                                QObject* parent = nullptr);
  ~RepositoryConnectionSheetView() override;

  QString title() const;
  QString description() const;
  QString fieldLabel() const;
  QString fieldHint() const;
  QString closeLabel() const;
  QString checkoutPath() const;
  QString chooseLabel() const;
  QString submitLabel() const;
  bool idle() const;
  QString initializeWarning() const;
  QString repositoryRootWarning() const;
  bool showsRepositoryRoot() const;
  QString repositoryRootLabel() const;
  QString gitHubRepository() const;
  QString errorText() const;
  const std::optional<RivuRepositoryProjectCreation>& result() const { return m_result; }

  Q_INVOKABLE void chooseLocalCheckout();
  Q_INVOKABLE void useRecommendedGitRoot();
  Q_INVOKABLE void submit();
  // Closing does nothing while an action runs.
  Q_INVOKABLE bool canClose() const { return idle(); }

 Q_SIGNALS:
  void changed();
  // A link or relink succeeded: the sheet closes with `result()`.
  void closeRequested();

 private:
  QString resolved(const StringValue& value) const;
  void finish(std::optional<RivuRepositoryProjectCreation> result);

  std::shared_ptr<RepositoryConnectionSheetState> m_state;
  std::shared_ptr<const StringResolver> m_resolver;
  std::uint64_t m_listener = 0;
  std::optional<RivuRepositoryProjectCreation> m_result;
};

}  // namespace trevix
