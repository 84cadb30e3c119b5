/*
 * Carries out text commands for a project preview and answers with a Value tree that describes the
 * usage dialog, the live ticket cards or the performance sheet. A command acts on the controller
 * or opens a dialog or sheet; after a short wait for the views, the state is read from the
 * controller and the context's providers. One UsageModalController serves both the commands and
 * the dialog, so a week or metric picked by a command holds for both. A missing usage provider
 * still gets an answer, while an unknown command is an error.
 */
#include "preferences/usage/agent_preview_inspection.h"

#include "agents/runtimes/ticket_work_catalog.h"
#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_format.h"
#include "agents/usage/usage_metric_tab.h"
#include "agents/usage/usage_provider.h"
#include "agents/usage/usage_time.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "base/error.h"
#include "base/text.h"
#include "preferences/usage/usage_modal_controller.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// The frames a command's answer waits for, so that the views have followed it.
constexpr int kAnsweredAfterFrames = 2;

// Keeps an unknown number as null, so that a reader can tell it from a measured 0.
Value nullable(const std::optional<double>& value) {
  return value ? Value(*value) : Value(nullptr);
}

Value previewRecord(const RivuUsageRecord& record) {
  Value map = Value::object();
  map["id"] = record.id;
  map["role"] = record.role;
  map["inputTokens"] = record.inputTokens;
  map["cachedInputTokens"] = record.cachedInputTokens;
  map["cacheWriteInputTokens"] = record.cacheWriteInputTokens;
  map["outputTokens"] = record.outputTokens;
  map["reasoningOutputTokens"] = record.reasoningOutputTokens;
  map["totalTokens"] = record.totalTokens;
  map["weeklyTokenAllowance"] = nullable(record.weeklyTokenAllowance());
  map["observedAtIso8601"] = record.observedAtIso8601;
  return map;
}

// Builds the card of one working job. A record has to match both the ticket and the job, so the
// usage of another job on the same ticket stays out.
Value activeCard(const RivuTicket& ticket, std::string label, const RivuJob& job,
                 const std::vector<RivuUsageRecord>& records) {
  std::vector<RivuUsageRecord> matching;
  for (const RivuUsageRecord& record : records) {
    if (record.ticketId == ticket.id && record.jobId == job.id) matching.push_back(record);
  }
  const RivuUsageSummary summary = UsageAggregation::liveTicketSummary(matching);
  Value list = Value::array();
  Value roles = Value::array();
  for (const RivuUsageRecord& record : matching) {
    list.push_back(previewRecord(record));
    // Keeps each role once, in the order first met: records with the roles a, b, a give [a, b].
    if (std::find(roles.begin(), roles.end(), Value(record.role)) == roles.end()) {
      roles.push_back(record.role);
    }
  }
  Value card = Value::object();
  card["ticketId"] = ticket.id;
  card["ticketLabel"] = std::move(label);
  card["jobId"] = job.id;
  card["jobStatus"] = std::string(enumName(job.status));
  card["recordCount"] = static_cast<std::int64_t>(matching.size());
  card["records"] = std::move(list);
  card["roles"] = std::move(roles);
  card["totalTokens"] = summary.totalTokens;
  // Token kinds that the summary lacks are written as 0, whereas a missing weekly allowance stays
  // null.
  card["inputTokens"] = summary.inputTokens.value_or(0);
  card["cachedInputTokens"] = summary.cachedInputTokens.value_or(0);
  card["cacheWriteInputTokens"] = summary.cacheWriteInputTokens.value_or(0);
  card["outputTokens"] = summary.outputTokens.value_or(0);
  card["reasoningOutputTokens"] = summary.reasoningOutputTokens.value_or(0);
  card["weeklyTokenAllowance"] = nullable(summary.weeklyTokenAllowance());
  // Both percentages are null and the usage is marked as not final, whatever the records hold.
  card["weeklyBudgetPercent"] = nullptr;
  card["attributablePlanPercent"] = nullptr;
  card["usageIsFinal"] = false;
  // The text switches at one token: a total of 0 gives the measuring text and nonZero false, a
  // total of 1 gives the formatted count and true.
  const bool nonZero = summary.totalTokens >= 1;
  card["display"] = nonZero ? UsageFormat::tokens(summary.totalTokens) + " tokens recorded"
                            : std::string("Measuring usage\u2026");
  card["nonZero"] = nonZero;
  return card;
}

}  // namespace

// The object is owned by a std::shared_ptr from the start, which shared_from_this() and
// weak_from_this() below depend on.
std::shared_ptr<AgentPreviewInspection> AgentPreviewInspection::create(Services services) {
  return std::shared_ptr<AgentPreviewInspection>(new AgentPreviewInspection(std::move(services)));
}

AgentPreviewInspection::AgentPreviewInspection(Services services)
    : m_services(std::move(services)) {}

AgentPreviewInspection::~AgentPreviewInspection() = default;

// Made on first use and then kept, so the week and metric chosen by one command are still there
// for the next. The clock must be set by then.
const std::shared_ptr<UsageModalController>& AgentPreviewInspection::usageModalController() {
  if (!m_controller) m_controller = std::make_shared<UsageModalController>(*m_services.clock);
  return m_controller;
}

// A missing `command` means describe. An unknown one throws out of run() before a frame is
// awaited, and the caller gets the error through the task.
QCoro::Task<Value> AgentPreviewInspection::handleProjectPreviewControl(
    std::map<std::string, std::string> parameters) {
  // Held in the coroutine's frame, so the object lives until the answer is made even if its owner
  // lets go during a frame.
  const auto self = shared_from_this();
  const auto given = parameters.find("command");
  const std::string command = given == parameters.end() ? "describe" : given->second;
  // Computed before the command: it makes the controller and binds the meter's records.
  weeklyUsageState();
  std::optional<Value> answer = run(command, parameters);
  for (int frame = 0; frame < kAnsweredAfterFrames && m_services.endOfFrame; ++frame) {
    // The copy in the frame keeps the callback alive for the whole await, whatever happens to the
    // one in m_services.
    const auto endOfFrame = m_services.endOfFrame;
    co_await endOfFrame();
  }
  // Only open-performance brings its own answer. The other commands are answered from the state as
  // it is now, after the frames, so the answer includes what they changed.
  if (answer) co_return std::move(*answer);
  if (command == "describe-live-ticket-usage") co_return liveTicketUsageState();
  co_return weeklyUsageState();
}

std::optional<Value> AgentPreviewInspection::run(
    const std::string& command, const std::map<std::string, std::string>& parameters) {
  const auto parameter = [&parameters](const char* name) {
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::optional<std::string>() : found->second;
  };
  UsageModalController& controller = *usageModalController();
  if (command == "describe" || command == "describe-live-ticket-usage") return std::nullopt;
  if (command == "open-weekly-usage") {
    openWeeklyUsage();
  } else if (command == "select-weekly-usage-metric") {
    controller.selectMetric(UsageMetricTab::fromId(parameter("metric").value_or("")));
  } else if (command == "previous-week" || command == "next-week") {
    // By calendar weeks: seven days of hours would miss a Monday across a clock change.
    controller.selectWeek(
        UsageAggregation::weeksAfter(controller.weekStart(), command == "next-week" ? 1 : -1));
  } else if (command == "current-week") {
    controller.selectWeek(m_services.clock->now());
  } else if (command == "open-performance") {
    // Case and outer spaces do not matter, so " Balanced " finds the balanced stop, which is also
    // the one used when no preset is given.
    return openPerformance(text::toLower(text::trim(parameter("preset").value_or("balanced"))));
  } else {
    throw Error("invalid_argument", kUnknownCommand);
  }
  return std::nullopt;
}

// Describes the selected week and metric whether or not the dialog is open: the choice comes from
// the controller, the figures from the provider's snapshot.
Value AgentPreviewInspection::weeklyUsageState() {
  const std::shared_ptr<UsageProvider> usage =
      m_services.context.usage ? m_services.context.usage() : nullptr;
  // The result is dropped: the call is there to bind the meter's records before the selected week
  // is read.
  if (usage) usage->records();
  const UsageSelectedWeek week = usage ? usage->selectedWeek() : UsageSelectedWeek{};
  UsageModalController& controller = *usageModalController();
  const UsageMetricTab tab = controller.selectedTab();
  const Instant weekStart = controller.weekStart();
  Value state = Value::object();
  // Says whether a snapshot is there, apart from `loading`; without a provider there is none, so
  // it is false.
  state["ready"] = week.snapshot.has_value();
  state["identity"] = m_services.context.identity;
  state["modalOpen"] = modalOpen();
  state["modalTitle"] = kModalTitle;
  state["selectedMetric"] = tab.id;
  state["weekStart"] = UsageTime::calendarDate(weekStart);
  state["source"] = "selected-week-summary";
  state["loading"] = week.loading;
  state["timeZone"] = week.snapshot ? Value(week.snapshot->timeZone) : Value(nullptr);
  state["metricTotal"] = nullable(UsagePeriodAggregation::total(tab, week.snapshot));
  Value days = Value::array();
  for (const UsageDayValue& day :
       UsagePeriodAggregation::days(weekStart, week.snapshot, tab, std::nullopt)) {
    days.push_back(Value{{"calendarDate", day.calendarDate}, {"value", nullable(day.value)}});
  }
  state["dailyValues"] = std::move(days);
  // This key is present only when there is an error, unlike timeZone, which is written as null
  // when unknown.
  if (week.error) state["usageError"] = describeException(week.error);
  return state;
}

// Makes one card per working job, so a ticket with two such jobs gets two cards. Callbacks that
// are not set count as empty lists.
Value AgentPreviewInspection::liveTicketUsageState() const {
  const AgentPreviewContext& context = m_services.context;
  const std::shared_ptr<UsageProvider> usage = context.usage ? context.usage() : nullptr;
  const std::vector<RivuUsageRecord> records =
      usage ? usage->records() : std::vector<RivuUsageRecord>{};
  const std::vector<RivuTicket> tickets =
      context.tickets ? context.tickets() : std::vector<RivuTicket>{};
  std::vector<Value> cards;
  for (const RivuJob& job : context.jobs ? context.jobs() : std::vector<RivuJob>{}) {
    if (!job.isActivelyWorking()) continue;
    const auto ticket = std::find_if(tickets.begin(), tickets.end(),
                                     [&job](const RivuTicket& t) { return t.id == job.ticketId; });
    // A job whose ticket is not in the list is left out, since the card needs the ticket's id and
    // label.
    if (ticket == tickets.end()) continue;
    std::string label = context.ticketLabel ? context.ticketLabel(*ticket) : ticket->id;
    cards.push_back(activeCard(*ticket, std::move(label), job, records));
  }
  // Labels are ordered as text, so "T-10" comes before "T-2". The stable sort leaves cards with
  // equal labels in the order of their jobs.
  std::stable_sort(cards.begin(), cards.end(), [](const Value& a, const Value& b) {
    return text::compareUtf16(a["ticketLabel"].get<std::string>(),
                              b["ticketLabel"].get<std::string>()) < 0;
  });
  Value state = Value::object();
  state["ready"] = true;
  state["identity"] = context.identity;
  state["projectId"] = context.selectedProjectId ? context.selectedProjectId() : std::string();
  // Counts all the provider's records, also those on no card: with 5 records of which 2 belong to
  // working jobs, this is 5.
  state["authoritativeUsageRecordCount"] = static_cast<std::int64_t>(records.size());
  state["activeCards"] = Value(std::move(cards));
  return state;
}

// Returns quietly when the dialog is already open, cannot be opened or has no provider; the caller
// learns the outcome from modalOpen in the answer.
void AgentPreviewInspection::openWeeklyUsage() {
  if (modalOpen() || !m_services.openUsageDialog) return;
  const std::shared_ptr<UsageProvider> usage =
      m_services.context.usage ? m_services.context.usage() : nullptr;
  if (!usage) return;
  // Set before the dialog is asked for: if the returned future is already done, its callback may
  // clear the flag at once, and setting it later would leave it true.
  m_modalOpen = true;
  const Future<void> closed = m_services.openUsageDialog(usage, usageModalController());
  // The weak reference means that an open dialog does not keep this object alive, and a close
  // after it is gone does nothing.
  closed.whenDone([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->m_modalOpen = false;
  });
}

// An unknown preset falls back to the balanced stop, and the answer names the stop used rather
// than the text asked for.
Value AgentPreviewInspection::openPerformance(const std::string& preset) {
  const auto& stops = TicketWorkCatalog::stops();
  auto stop = std::find_if(stops.begin(), stops.end(),
                           [&preset](const TicketWorkCatalog::Stop& s) { return s.key == preset; });
  if (stop == stops.end()) {
    stop = std::find_if(stops.begin(), stops.end(),
                        [](const TicketWorkCatalog::Stop& s) { return s.key == "balanced"; });
  }
  // Relies on the catalog holding a stop with the key "balanced"; otherwise the fallback search
  // would also end at stops.end().
  const std::string key(stop->key);
  const std::shared_ptr<AgentSheetPresenter> navigator =
      m_services.navigator ? m_services.navigator() : nullptr;
  if (!navigator) {
    return Value{{"ready", false},
                 {"modalOpen", false},
                 {"preset", key},
                 {"failure", kNavigatorUnavailable}};
  }
  // Nothing the sheet changes is saved: its callbacks do nothing.
  navigator->showComposerSettingsSheet({.model = std::string(stop->tier),
                                        .reasoningEffort = std::string(stop->level),
                                        .selectedStopIndex = static_cast<int>(stop - stops.begin()),
                                        .fastMode = false});
  // Tells of this sheet alone: m_modalOpen belongs to the usage dialog and is not touched here.
  return Value{{"ready", true}, {"modalOpen", true}, {"preset", key}};
}

}  // namespace trevix
