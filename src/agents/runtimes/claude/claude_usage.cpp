/*
 * Keeps Claude's usage windows, each a value with an id, a limited flag and, when known, a
 * remaining percentage and a reset time. The parse methods hold no state: they read screen text
 * with regular expressions, and their windows enter the stored list only through replaceWindows.
 * recordRateLimitInfo instead merges one event into the stored entry with the same id. Both routes
 * must use the same ids, or one limit would be listed twice.
 */
#include "agents/runtimes/claude/claude_usage.h"

#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace trevix {

namespace {

constexpr std::int64_t kSecond = 1'000'000;

// Usage above 100 is accepted: 130 gives 0 percent remaining and limited true. A missing or
// unreadable reset is stored as null.
Value window(const std::string& id, int used, const std::optional<std::string>& reset,
             Instant now) {
  const auto resetsAt = reset ? ClaudeUsage::parseUsageReset(*reset, now) : std::nullopt;
  return Value{{"id", id},
               {"remainingPercent", static_cast<double>(std::clamp(100 - used, 0, 100))},
               {"limited", used >= 100},
               {"resetsAtIso8601", resetsAt ? Value(*resetsAt) : Value()}};
}

// The callers pass only digits, so the catch is reached by numbers too long for long long. The cap
// keeps 100 - used within int.
int percent(const std::string& digits) {
  try {
    return static_cast<int>(std::min<long long>(std::stoll(digits), 1'000'000));
  } catch (...) {
    return 1'000'000;
  }
}

}  // namespace

std::vector<Value> ClaudeUsage::parseUsageWindows(std::string_view screen, Instant now) {
  static const std::regex session(
      "Current session:\\s*(\\d+)% used(?:\\s*\u00b7\\s*resets ([^(\\n]+))?");
  static const std::regex week(
      "Current week[^:]*:\\s*(\\d+)% used(?:\\s*\u00b7\\s*resets ([^(\\n]+))?");
  const std::string text(screen);
  std::vector<Value> windows;
  std::smatch match;
  if (std::regex_search(text, match, session)) {
    windows.push_back(window("five_hour", percent(match[1].str()),
                             match[2].matched ? std::optional(match[2].str()) : std::nullopt, now));
  }
  std::optional<Value> weekly;
  int highest = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), week); it != std::sregex_iterator();
       ++it) {
    const int used = percent((*it)[1].str());
    // The screen can hold several weekly lines, and the most used one wins. Of 40, 72 and 72
    // percent the second is kept, as a tie keeps the earlier line; starting at -1 lets a 0 percent
    // line count.
    if (used <= highest) continue;
    highest = used;
    weekly = window("weekly", used, (*it)[2].matched ? std::optional((*it)[2].str()) : std::nullopt,
                    now);
  }
  if (weekly) windows.push_back(*weekly);
  return windows;
}

std::optional<std::string> ClaudeUsage::parseUsageReset(std::string_view raw, Instant now) {
  static const std::regex reset(
      R"(^([A-Za-z]{3})\s+(\d{1,2})\s+at\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm))", std::regex::icase);
  static const std::vector<std::string> months{"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string text = text::trim(raw);
  std::smatch match;
  if (text.empty() || !std::regex_search(text, match, reset)) return std::nullopt;
  const auto month = std::find(months.begin(), months.end(), text::toLower(match[1].str()));
  if (month == months.end()) return std::nullopt;
  const int monthNumber = static_cast<int>(month - months.begin()) + 1;
  const int day = std::stoi(match[2].str());
  // 12am gives 12 % 12 + 0 = 0, 12pm gives 0 + 12 = 12, and 2pm gives 14.
  const int hour =
      std::stoi(match[3].str()) % 12 + (text::toLower(match[5].str()) == "pm" ? 12 : 0);
  const int minute = match[4].matched ? std::stoi(match[4].str()) : 0;
  const int year = toLocal(now).year;
  Instant candidate = fromLocal(year, monthNumber, day, hour, minute);
  // The text names no year, so the current one is tried first. A date more than 30 days past is
  // taken as next year's: on December 30, "Jan 2" moves forward, while a reset that passed
  // yesterday stays.
  if ((now - candidate).count() > 2'592'000LL * kSecond) {
    candidate = fromLocal(year + 1, monthNumber, day, hour, minute);
  }
  return candidate.toIso8601();
}

bool ClaudeUsage::recordRateLimitInfo(const Value& info) {
  if (!info.is_object()) return false;
  const auto type = info.find("rateLimitType");
  std::string id = type == info.end() || type->is_null()
                       ? std::string()
                       : (type->is_string() ? type->get<std::string>() : type->dump());
  if (id == "seven_day") id = "weekly";
  if (id.empty()) return false;
  std::optional<Instant> reset;
  if (const auto at = info.find("resetsAt"); at != info.end() && !at->is_null()) {
    // This throws before m_windows is touched, so a bad event leaves the stored windows as they
    // were.
    if (!at->is_number()) {
      throw Error("agent_usage_invalid",
                  "Claude reported a rate-limit reset that is not a number.");
    }
    const auto seconds = static_cast<std::int64_t>(std::trunc(at->get<double>()));
    reset = Instant::fromMicrosecondsSinceEpoch(seconds * kSecond);
  }
  auto slot = std::find_if(m_windows.begin(), m_windows.end(),
                           [&](const auto& entry) { return entry.first == id; });
  const Value previous = slot != m_windows.end() ? slot->second : Value::object();
  const Value status = info.value("status", Value());
  bool limited;
  if (status == "allowed" || status == "allowed_warning") {
    limited = false;
  } else if (status == "rejected") {
    limited = true;
  } else {
    // Any other status says nothing about the limit, so the stored flag stays; a new window starts
    // as not limited.
    limited = previous.value("limited", Value(false)) == Value(true);
  }
  bool resetMoved = false;
  if (reset) {
    const Value stored = previous.value("resetsAtIso8601", Value());
    const auto before = stored.is_string() ? parseIso8601(stored.get<std::string>()) : std::nullopt;
    // A shift of up to 60 seconds counts as the same window, since the screen gives resets in
    // whole minutes at best.
    resetMoved = !before || std::llabs((*reset - *before).count()) > 60 * kSecond;
  }
  Value updated = previous;
  updated["id"] = id;
  // The stored percentage belonged to the earlier window, so it becomes null until a screen is
  // read again.
  if (resetMoved) updated["remainingPercent"] = Value();
  updated["limited"] = limited;
  if (reset) updated["resetsAtIso8601"] = reset->toIso8601();
  if (slot != m_windows.end()) {
    slot->second = std::move(updated);
  } else {
    m_windows.emplace_back(id, std::move(updated));
  }
  return true;
}

void ClaudeUsage::replaceWindows(const std::vector<Value>& windows) {
  m_windows.clear();
  for (const auto& w : windows) {
    const Value& id = w["id"];
    m_windows.emplace_back(id.is_string() ? id.get<std::string>() : id.dump(), w);
  }
}

Value ClaudeUsage::windows() const {
  Value list = Value::array();
  for (const auto& [id, w] : m_windows) list.push_back(w);
  return list;
}

}  // namespace trevix
