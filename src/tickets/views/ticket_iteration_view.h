#pragma once

// One work iteration of a ticket's conversation for QML: the texts of its card or full form,
// decided by TicketHistoryViewRules, and its expansion. A snapshot row keeps its expansion here,
// for as long as the row lives. An iteration that came without the summaries of its sessions
// (made before they were stored with it) recovers them from this machine's transcripts through a
// history provider of its own.
//
// Lifetime: parented to the row's item and destroyed with it; it disposes its history provider,
// whose reads then change nothing. Runs on the GUI thread.

#include "models/rivu_message.h"
#include "models/rivu_review_item.h"
#include "shell/views/ticket_history_surface.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class StringResolver;
class TicketHistoryProviderImpl;
class TicketHistorySource;

class TicketIterationView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString iterationLabel READ iterationLabel CONSTANT)
  Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText CONSTANT)
  Q_PROPERTY(QString summary READ summary CONSTANT)
  Q_PROPERTY(QString failureText READ failureText CONSTANT)
  Q_PROPERTY(QStringList sessionLines READ sessionLines NOTIFY changed)
  Q_PROPERTY(QVariantMap preview READ preview CONSTANT)
  Q_PROPERTY(QString deliveryText READ deliveryText CONSTANT)
  Q_PROPERTY(bool showsSummary READ showsSummary CONSTANT)
  // The card's usage footer: the usage feature's view (a component with a `footer` property) and
  // the iteration's backend and summary for it, empty without either.
  Q_PROPERTY(QUrl usageFooterView READ usageFooterView CONSTANT)
  Q_PROPERTY(QVariantMap usageFooter READ usageFooter CONSTANT)
  Q_PROPERTY(bool collapsed READ collapsed CONSTANT)
  Q_PROPERTY(bool expanded READ expanded NOTIFY changed)

 public:
  struct Input {
    RivuReviewItem item;
    std::int64_t iterationNumber = 1;
    bool collapsed = true;
    std::vector<RivuMessage> transcript;
    std::vector<std::string> sessionSummaries;
    std::function<void(const RivuReviewItem&)> openPreview;
    // Where the sessions of an iteration without them are recovered; none shows the given ones.
    std::shared_ptr<TicketHistoryProviderImpl> history{};
    QUrl usageFooterView{};
  };

  TicketIterationView(Input input, std::shared_ptr<const StringResolver> resolver,
                      QObject* parent = nullptr);
  ~TicketIterationView() override;

  // The history view of a ticket's conversation: the iteration card over this object, drawn from
  // the row's own data, with the sessions an iteration lacks read through `source` (none reads
  // nothing), and the usage footer of a ticket's run through the usage feature's view.
  static TicketHistorySurface historySurface(std::shared_ptr<const StringResolver> resolver,
                                             std::shared_ptr<TicketHistorySource> source = {},
                                             QUrl usageFooterView = {});

  QString iterationLabel() const;
  QString toggleLabel() const;
  QString statusText() const;
  QString summary() const;
  QString failureText() const;
  QStringList sessionLines() const;
  QVariantMap preview() const;
  QString deliveryText() const;
  bool showsSummary() const;
  QUrl usageFooterView() const { return m_input.usageFooterView; }
  QVariantMap usageFooter() const;
  bool collapsed() const { return m_input.collapsed; }
  bool expanded() const { return m_expanded; }

  Q_INVOKABLE void toggle();
  Q_INVOKABLE void openPreview();

 Q_SIGNALS:
  void changed();

 private:
  Input m_input;
  std::shared_ptr<const StringResolver> m_resolver;
  bool m_expanded = false;
  std::uint64_t m_historyListener = 0;
};

}  // namespace trevix
