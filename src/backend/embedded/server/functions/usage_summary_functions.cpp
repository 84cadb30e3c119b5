/*
 * Keeps usage totals in step with the usage records of an account. A write to a record starts
 * foldUsageRecord, which rebuilds the week documents that the record's old and new completion
 * dates fall in, then the summary of the run the record belongs to. Both are recomputed from
 * stored records rather than incremented, so handling the same write twice does not count it
 * twice. Weeks start on Monday and are named by that date, in the same form usageWeekId gives to
 * callers. Week documents go under the account, while the run summary goes to the ticket's board
 * projection.
 */
#include "backend/embedded/server/functions/usage_summary_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/server_context.h"
#include "base/text.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

namespace trevix {

namespace {

// Serves both to register the handler and to read the account out of a changed path, so the name
// accountId must stay as foldUsageRecord looks it up. usageRecordsOf builds the same collection
// path and has to change with it.
constexpr const char* kUsageRecordPattern = "trevix_rivu/v1/owners/{accountId}/usage_records/{id}";

// Empty for text that is not ten characters long, does not scan as three numbers, or names no real
// day: 2024-02-30 scans but fails ok().
std::optional<std::chrono::sys_days> usageDayOf(std::string_view date) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (date.size() != 10 ||
      std::sscanf(std::string(date).c_str(), "%4d-%2u-%2u", &year, &month, &day) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The zero padding matters: it makes text order equal date order, which the range query in
// foldUsageWeek needs, and lets dates be matched as plain strings.
std::string usageDateText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Wednesday 2024-05-15 has ISO number 3, so two days come off and the result is 2024-05-13. Sunday
// 2024-05-19 has number 7 and goes back six days to the same Monday.
std::chrono::sys_days usageMonday(std::chrono::sys_days day) {
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  return day - std::chrono::days(weekday - 1);
}

// The zone the server counts days in, by name; the records bring their own local dates.
std::string usageReportingZone() {
  // An unset or empty TZ, or one starting with a colon, falls through to the system's link.
  if (const char* zone = std::getenv("TZ"); zone && *zone && *zone != ':') return zone;
  char target[PATH_MAX];
  const ssize_t length = ::readlink("/etc/localtime", target, sizeof target - 1);
  // readlink writes no terminating zero, so the length must bound the string. A target such as
  // /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin, the part after the nine characters of
  // the marker.
  if (length > 0) {
    const std::string path(target, static_cast<std::size_t>(length));
    const std::size_t at = path.find("zoneinfo/");
    if (at != std::string::npos) return path.substr(at + 9);
  }
  return "UTC";
}

// A missing, non-numeric, negative or non-finite value counts as 0, so one bad field cannot lower
// or spoil a sum.
double usageNumber(const Value& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return 0;
  const double value = found->get<double>();
  return std::isfinite(value) && value > 0 ? value : 0;
}

// One week's counters as the documents keep them.
struct UsageWeekFold {
  std::string monday;
  std::set<std::string> dates;
  Value totals = Value::object();
  Value byBackend = Value::object();
  Value days = Value::object();

  // Seeds all seven days with both backends, so a day without usage still appears in the document.
  // The dates set decides later what belongs to this week.
  explicit UsageWeekFold(std::chrono::sys_days first) : monday(usageDateText(first)) {
    for (int offset = 0; offset < 7; ++offset) {
      const std::string date = usageDateText(first + std::chrono::days(offset));
      dates.insert(date);
      days[date] = Value{{"totals", Value::object()},
                         {"byBackend", Value{{"codex", Value::object()}, {"claude", Value::object()}}}};
    }
  }

  // Drops amounts dated outside the week, which lets fold pass in records that only partly belong
  // to it. Anything kept goes into four places at once: the week, its backend, the day, and the
  // day's backend. Zero amounts create no counter, so a missing counter means 0.
  void add(const std::string& date, const std::string& backend, const char* counter,
           double amount) {
    if (amount == 0 || !dates.contains(date)) return;
    const auto bump = [&](Value& counters) {
      if (!counters.is_object()) counters = Value::object();
      counters[counter] = counters.value(counter, 0.0) + amount;
    };
    bump(totals);
    bump(byBackend[backend]);
    bump(days[date]["totals"]);
    bump(days[date]["byBackend"][backend]);
  }

  void fold(const Value& record) {
    // A record without a completion date adds nothing, not even its working time.
    const std::string completed = storedText(record, "completionCalendarDate");
    if (completed.empty()) return;
    // Everything except claude, including an empty backend, counts as codex.
    const std::string backend =
        text::toLower(text::trim(storedText(record, "backend"))) == "claude" ? "claude" : "codex";
    // The presence of ticketTokens decides, not its value: a stored 0 is used and does not fall
    // back to totalTokens.
    const double tokens = record.contains("ticketTokens") ? usageNumber(record, "ticketTokens")
                                                          : usageNumber(record, "totalTokens");
    add(completed, backend, "tokens", tokens);
    if (storedText(record, "role") == "manager") add(completed, backend, "messages", 1);
    if (backend == "codex") {
      add(completed, backend, "planPercent", usageNumber(record, "attributablePlanPercentPrecise"));
    }
    // Working time is booked on the day it was spent, while the counters above go on the
    // completion day. For a turn completed on Tuesday 2024-05-21 with 600000 ms on Sunday
    // 2024-05-19, the fold for the week of 2024-05-13 takes just those 600000 ms and none of the
    // tokens.
    const auto allocations = record.find("dailyWorkingTime");
    if (allocations == record.end() || !allocations->is_array()) return;
    for (const Value& allocation : *allocations) {
      if (!allocation.is_object()) continue;
      add(storedText(allocation, "calendarDate"), backend, "workingMillis",
          usageNumber(allocation, "workingDurationMillis"));
    }
  }

  Value document(const std::string& zone) const {
    return Value{{"version", 1},       {"period", "week"}, {"startDate", monday},
                 {"timeZone", zone},   {"totals", totals}, {"byBackend", byBackend},
                 {"days", days}};
  }
};

std::string usageRecordsOf(const std::string& accountId) {
  return "trevix_rivu/v1/owners/" + accountId + "/usage_records";
}

// Rebuilds one week from every record completed in it or in the week after (a turn's working
// time reaches up to seven days back).
void foldUsageWeek(ServerContext& context, const std::string& accountId,
                   std::chrono::sys_days monday, const std::string& zone) {
  UsageWeekFold week(monday);
  // Day 13 after the Monday is the Sunday of the following week, so the range covers both weeks,
  // ends included.
  const Query query =
      Query(CollectionReference(usageRecordsOf(accountId)))
          .where("completionCalendarDate", FilterOperator::GreaterThanOrEqual,
                 BackendValue(week.monday))
          .where("completionCalendarDate", FilterOperator::LessThanOrEqual,
                 BackendValue(usageDateText(monday + std::chrono::days(13))))
          .orderBy("completionCalendarDate");
  for (const StoredDocument& stored : context.query(query)) {
    if (stored.data) week.fold(toValue(*stored.data));
  }
  context.set(storedPath({"accounts", accountId, "usagePeriods", "week_" + week.monday}),
              documentDataFromValue(week.document(zone)));
}

// The usage of one run of a ticket: the sums of its turns, and the plan shares once every turn
// finished.
Value usageRunSummary(const std::vector<Value>& records) {
  double ticketTokens = 0;
  double working = 0;
  double input = 0, cached = 0, cacheWrite = 0, output = 0, reasoning = 0;
  // A run with no records is not final, so it gets no plan share.
  bool allFinal = !records.empty();
  bool shareKnown = true;
  double share = 0;
  const Value* allowance = nullptr;
  std::string allowanceTime;
  for (const Value& record : records) {
    ticketTokens += usageNumber(record, "ticketTokens");
    working += usageNumber(record, "workingDurationMillis");
    input += usageNumber(record, "inputTokens");
    cached += usageNumber(record, "cachedInputTokens");
    cacheWrite += usageNumber(record, "cacheWriteInputTokens");
    output += usageNumber(record, "outputTokens");
    reasoning += usageNumber(record, "reasoningOutputTokens");
    // A turn is final once it has a completion time, unless tokenUsageIsFinal is explicitly false.
    // A missing or non-boolean flag does not hold it back.
    const bool complete = !storedText(record, "completedAtIso8601").empty();
    const auto final = record.find("tokenUsageIsFinal");
    allFinal = allFinal && complete &&
               (final == record.end() || !final->is_boolean() || final->get<bool>());
    const auto precise = record.find("attributablePlanPercentPrecise");
    if (text::toLower(storedText(record, "backend")) == "claude" || precise == record.end() ||
        !precise->is_number()) {
      // One turn without a known share withholds the share of the whole run, since a partial sum
      // would read as the total.
      shareKnown = false;
    } else {
      share += precise->get<double>();
    }
    if (usageNumber(record, "weeklyTokenAllowance") > 0) {
      std::string time = storedText(record, "completedAtIso8601");
      if (time.empty()) time = storedText(record, "observedAtIso8601");
      // The allowance fields come from the latest turn that has a positive allowance, by
      // completion time or else observation time. On equal times the earlier record in the list
      // stays. The pointer refers into records, which must not change while it is used.
      if (!allowance || time > allowanceTime) {
        allowance = &record;
        allowanceTime = std::move(time);
      }
    }
  }
  Value summary{{"totalTokens", static_cast<std::int64_t>(std::llround(ticketTokens))},
                {"ticketTokens", ticketTokens},
                {"workingDurationMillis", static_cast<std::int64_t>(std::llround(working))},
                {"turnCount", static_cast<std::int64_t>(records.size())},
                {"inputTokens", static_cast<std::int64_t>(input)},
                {"cachedInputTokens", static_cast<std::int64_t>(cached)},
                {"cacheWriteInputTokens", static_cast<std::int64_t>(cacheWrite)},
                {"outputTokens", static_cast<std::int64_t>(output)},
                {"reasoningOutputTokens", static_cast<std::int64_t>(reasoning)},
                {"usageIsFinal", allFinal}};
  if (allowance) {
    for (const char* key : {"planTokenBudget", "weeklyTokenAllowance", "tokenAllowanceSource"}) {
      if (allowance->contains(key)) summary[key] = allowance->at(key);
    }
  }
  if (allFinal && shareKnown) {
    // The sum is bounded only here, at 0 to 100. Shares of 12.7 and 3.5 give 16.2 as the precise
    // value and 16 as the whole one, which is cut off rather than rounded.
    const double bounded = std::clamp(share, 0.0, 100.0);
    summary["attributablePlanPercent"] = static_cast<std::int64_t>(std::trunc(bounded));
    summary["attributablePlanPercentPrecise"] = bounded;
  }
  return summary;
}

void foldRunUsage(ServerContext& context, const std::string& accountId, const Value& record) {
  const std::string organizationId = storedText(record, "organizationId");
  const std::string projectId = storedText(record, "projectId");
  const std::string ticketId = storedText(record, "ticketId");
  const std::string runId = storedText(record, "jobId");
  // A record lacking any of the four ids cannot be tied to a run and leaves the board alone.
  if (organizationId.empty() || projectId.empty() || ticketId.empty() || runId.empty()) return;
  // The query narrows to the ticket, and the loop then keeps the records of this run. Ordering by
  // document id gives usageRunSummary a stable order, which settles ties between equal times.
  const Query query = Query(CollectionReference(usageRecordsOf(accountId)))
                          .where("ticketId", FilterOperator::Equal, BackendValue(ticketId))
                          .orderBy(FieldPath::documentId());
  std::vector<Value> records;
  for (const StoredDocument& stored : context.query(query)) {
    if (!stored.data) continue;
    Value held = toValue(*stored.data);
    if (storedText(held, "jobId") == runId) records.push_back(std::move(held));
  }
  foundation::BoardProjection(context, organizationId, projectId)
      .setUsageSummary(ticketId, runId, usageRunSummary(records));
}

QCoro::Task<void> foldUsageRecord(ServerContext& context, CommittedChange change) {
  const auto captures = AccessRules::match(kUsageRecordPattern, change.path);
  // A deletion has no after version and ends here.
  if (!captures || !change.after) co_return;
  const std::string accountId = captures->at("accountId");
  const Value after = toValue(*change.after);
  std::set<std::chrono::sys_days> weeks;
  // Both versions count because an edit can move the completion date. From 2024-05-15 to
  // 2024-05-21, the weeks of 2024-05-13 and 2024-05-20 are both rebuilt, and the set keeps an
  // unchanged week from being done twice.
  for (const DocumentData* version : {change.before ? &*change.before : nullptr, &*change.after}) {
    if (!version) continue;
    const Value held = toValue(*version);
    if (const auto day = usageDayOf(storedText(held, "completionCalendarDate"))) {
      weeks.insert(usageMonday(*day));
    }
  }
  // A turn still without a valid completion date touches no week and no account field, but its run
  // summary is refreshed below.
  if (!weeks.empty()) {
    const std::string zone = usageReportingZone();
    for (const std::chrono::sys_days monday : weeks) foldUsageWeek(context, accountId, monday, zone);
    // Merging keeps the account's other fields, which a plain write would replace.
    context.set(storedPath({"accounts", accountId}),
                DocumentData{{"usageSummaryVersion", BackendValue(std::int64_t{1})},
                             {"usageSummaryReady", BackendValue(true)},
                             {"usageReportingTimeZone", BackendValue(zone)}},
                SetMode::Merge);
  }
  foldRunUsage(context, accountId, after);
}

}  // namespace

// Gives an empty string for a date that usageDayOf rejects. The prefix and the Monday must match
// the document name written by foldUsageWeek, or lookups miss: 2024-05-15 gives week_2024-05-13.
std::string usageWeekId(std::string_view calendarDate) {
  const std::optional<std::chrono::sys_days> day = usageDayOf(calendarDate);
  return day ? "week_" + usageDateText(usageMonday(*day)) : std::string();
}

FunctionModule usageSummaryFunctions() {
  return [](FunctionRegistry& registry) {
    registry.onDocumentWrite(kUsageRecordPattern, &foldUsageRecord);
  };
}

}  // namespace trevix
