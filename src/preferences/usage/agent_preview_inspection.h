#pragma once

// The commands of a resident preview's "ext.rivu.projectPreviewControl" hook: they open the
// weekly usage dialog and steer its metric and week, open the composer settings sheet at an AI
// mode stop, and describe the previewed project's weekly usage or the live usage of its working
// tickets. Each answer is computed after two frames, so that it shows what the views show.
//
// Lifetime: made by the preview's composition once its feature bindings exist, held by
// std::shared_ptr by the preview view's hook handler; a command it runs keeps it until it ends.
// The context's functions, the dialog opener, the sheet presenter and the frame wait belong to the
// preview engine and are called on its loop; the clock must outlive it.

#include "agents/availability/agent_sheet_presenter.h"
#include "base/async/future.h"
#include "base/value.h"
#include "models/rivu_job.h"
#include "models/rivu_ticket.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class UsageModalController;
class UsageProvider;

// What the preview's feature bindings tell the inspection, read anew on each use.
struct AgentPreviewContext {
  std::function<std::shared_ptr<UsageProvider>()> usage;
  std::function<std::string()> selectedProjectId;
  // The selected project's jobs and the ticket board's tickets.
  std::function<std::vector<RivuJob>()> jobs;
  std::function<std::vector<RivuTicket>()> tickets;
  std::function<std::string(const RivuTicket&)> ticketLabel;
  // The preview's identity map.
  Value identity = Value::object();
};

class AgentPreviewInspection : public std::enable_shared_from_this<AgentPreviewInspection> {
 public:
  static constexpr const char* kModalTitle = "Weekly Usage";
  static constexpr const char* kNavigatorUnavailable =
      "The embedded Rivu navigator is unavailable.";
  static constexpr const char* kUnknownCommand = "Unknown project preview command.";

  struct Services {
    AgentPreviewContext context;
    Clock* clock = nullptr;
    // Shows the weekly usage dialog over the meter and the shared controller; the future
    // completes when it closes. None, or a ready future, when the preview shows no dialog.
    std::function<Future<void>(std::shared_ptr<UsageProvider> usage,
                               std::shared_ptr<UsageModalController> controller)>
        openUsageDialog;
    // The embedded workspace's navigator; none while it is not mounted.
    std::function<std::shared_ptr<AgentSheetPresenter>()> navigator;
    // After the end of the frame being drawn (at once when nothing draws); never fails.
    std::function<QCoro::Task<void>()> endOfFrame;
  };

  static std::shared_ptr<AgentPreviewInspection> create(Services services);
  ~AgentPreviewInspection();

  // Runs the "command" parameter ("describe" when absent) and answers its state map. An unknown
  // command fails "invalid_argument" with kUnknownCommand. Keeps the inspection until it ends.
  QCoro::Task<Value> handleProjectPreviewControl(std::map<std::string, std::string> parameters);

  // "ready", "identity", "modalOpen", "modalTitle", "selectedMetric", "weekStart", "source",
  // "loading", "timeZone", "metricTotal", "dailyValues" and, with one, "usageError".
  Value weeklyUsageState();
  // "ready", "identity", "projectId", "authoritativeUsageRecordCount" and "activeCards", one per
  // working job of a known ticket, by ticket label.
  Value liveTicketUsageState() const;
  // Opens the dialog unless it is open.
  void openWeeklyUsage();
  // Opens the composer settings sheet at the stop `preset` names (else "balanced") and answers
  // at once: {"ready", "modalOpen", "preset"}, and "failure" without a navigator.
  Value openPerformance(const std::string& preset);
  // Made at first use, kept as long as the inspection.
  const std::shared_ptr<UsageModalController>& usageModalController();
  bool modalOpen() const { return m_modalOpen.value_or(false); }

 private:
  explicit AgentPreviewInspection(Services services);
  // Runs one command; its answer, or none for the weekly usage state.
  std::optional<Value> run(const std::string& command,
                           const std::map<std::string, std::string>& parameters);

  Services m_services;
  std::shared_ptr<UsageModalController> m_controller;
  std::optional<bool> m_modalOpen;
};

}  // namespace trevix
