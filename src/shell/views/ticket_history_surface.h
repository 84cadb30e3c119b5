#pragma once

// The ticket history view that a ticket's conversation shows for one finished work iteration. The
// board feature brings it through the composition and the chat's timeline shows it, since
// neither feature includes the other: a QML component and the object it shows, made for one row.

#include "base/time.h"
#include "models/rivu_message.h"
#include "models/rivu_review_item.h"
#include "models/rivu_usage_summary.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One iteration drawn from its own data only.
struct TicketHistorySnapshot {
  RivuReviewItem item;
  std::int64_t iterationNumber = 1;
  bool collapsed = true;
  std::vector<RivuMessage> transcript{};
  // The encoded worker summaries given with the iteration.
  std::vector<std::string> legacySessions{};
  std::function<void(const RivuReviewItem&)> openPreview{};
};

// The usage of a ticket's run that an activity row of its conversation shows.
struct TicketHistoryUsage {
  std::optional<std::string> agentBackend;
  std::optional<RivuUsageSummary> summary;
  bool isActive = false;
  std::optional<Instant> activeStartedAt;
};

struct TicketHistorySurface {
  // A component with a required `iteration` property (the object below), and the optional
  // `transcriptMessages` (a list, one entry a message) and `messageRenderer` (a component that
  // draws the `message` of the item it is loaded into).
  QUrl view;
  // The object for one row, a child of `parent`, which goes with the row.
  std::function<QObject*(TicketHistorySnapshot snapshot, QObject* parent)> makeSnapshot;
  // The usage feature's footer of a run (a component with a `footer` property), and what it is
  // given for a run; without either, rows show no usage.
  QUrl usageFooterView{};
  std::function<QVariantMap(const TicketHistoryUsage& usage)> usageFooter{};

  bool isSet() const { return !view.isEmpty() && makeSnapshot != nullptr; }
};

}  // namespace trevix
