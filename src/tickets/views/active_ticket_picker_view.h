#pragma once

// The active-ticket picker for QML: the candidates' labels in the given order, and the one
// answer of the sheet, a candidate or none, however it closes.
//
// Lifetime: made by whoever opens the picker and parented to the sheet's content; its result
// completes at the first choice or dismissal, and with none when it is destroyed before either.
// Runs on the GUI thread.

#include "base/async/future.h"
#include "tickets/presentation/ticket_selection_controller.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class StringResolver;

class ActiveTicketPickerView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
  Q_PROPERTY(QStringList labels READ labels CONSTANT)
  Q_PROPERTY(double maximumListHeight READ maximumListHeight CONSTANT)

 public:
  // The list scrolls inside the sheet beyond this height.
  static constexpr double kMaximumListHeight = 360;

  ActiveTicketPickerView(std::vector<ActiveTicketCandidate> candidates,
                         TicketSelectionController::Label label,
                         std::shared_ptr<const StringResolver> resolver,
                         QObject* parent = nullptr);
  ~ActiveTicketPickerView() override;

  QString title() const;
  static double maximumListHeight() { return kMaximumListHeight; }
  QString cancelLabel() const;
  QStringList labels() const { return m_labels; }
  Future<std::optional<ActiveTicketCandidate>> result() const { return m_result.future(); }

  Q_INVOKABLE void choose(int index);
  // The cancel button, a drag down or the barrier.
  Q_INVOKABLE void dismiss();

 private:
  std::vector<ActiveTicketCandidate> m_candidates;
  QStringList m_labels;
  std::shared_ptr<const StringResolver> m_resolver;
  Completer<std::optional<ActiveTicketCandidate>> m_result;
};

}  // namespace trevix
