/*
 * Averages a backend's usage windows over distinct provider accounts. reportsByAccount first
 * reduces the serving hosts to one report per account; combine() then groups the windows of those
 * reports by id, and pooledWindow folds a group into one window. The number of accounts is the
 * yardstick throughout: a group that does not match it gets no percentage, and one such group
 * voids the whole result.
 */
#include "agents/availability/host_usage_pool.h"

#include "agents/availability/agent_backend_usage_report.h"
#include "agents/availability/host_backend_availability.h"
#include "base/text.h"
#include "base/time.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace trevix {

namespace {

struct AccountReport {
  std::string accountKey;
  Value report;
};

// A missing or non-text time counts as unknown, which the merge below treats differently from an
// old one.
std::optional<Instant> reportObservedAt(const Value& report) {
  const auto observed = report.find("observedAtIso8601");
  if (observed == report.end() || !observed->is_string()) return std::nullopt;
  return parseIso8601(observed->get_ref<const std::string&>());
}

// One report per provider account, in the order the accounts were first seen; a later report of
// an account replaces the kept one only when it is known to be newer.
std::vector<AccountReport> reportsByAccount(std::string_view backend,
                                            const std::vector<RivuHostIdentity>& hosts) {
  std::vector<AccountReport> accounts;
  for (const RivuHostIdentity& host : hosts) {
    if (!host.capabilities || !HostBackendAvailability::serves(*host.capabilities, backend)) {
      continue;
    }
    const auto& reports = host.capabilities->agentBackendUsageByBackend;
    const auto found = reports.find(std::string(backend));
    // A serving host without a usable report is passed over here, whereas
    // HostBackendAvailability::usage gives up on a missing one.
    if (found == reports.end() || !found->second.is_object()) continue;
    const Value& report = found->second;
    const auto key = report.find("accountKey");
    // A null key counts like a missing one, and trimming makes " a1 " and "a1" the same account.
    std::string accountKey =
        key == report.end() || key->is_null() ? std::string() : text::trim(usageValueText(*key));
    if (accountKey.empty()) continue;
    const auto kept = std::find_if(accounts.begin(), accounts.end(), [&](const AccountReport& a) {
      return a.accountKey == accountKey;
    });
    if (kept == accounts.end()) {
      accounts.push_back({std::move(accountKey), report});
      continue;
    }
    const std::optional<Instant> candidate = reportObservedAt(report);
    const std::optional<Instant> current = reportObservedAt(kept->report);
    // With 10:00 kept, a report from 09:00 or another from 10:00 is dropped and one from 11:00
    // takes over. A report without a time does not replace anything, but one with a time replaces
    // a kept report that has none.
    if (candidate && (!current || *current < *candidate)) kept->report = report;
  }
  return accounts;
}

// The windows that share one id across accounts; pooledWindow compares their number with the
// number of accounts.
struct WindowGroup {
  std::string id;
  std::vector<AgentBackendUsageWindow> windows;
};

// Two accounts at 80 and 40 give (80 + 40) / 2 = 60. If just one of the two lists the window, the
// group has 1 entry against 2 accounts, the percentage stays unset and combine() answers none.
AgentBackendUsageWindow pooledWindow(const WindowGroup& group, std::size_t accountCount) {
  const bool everyAccount = group.windows.size() == accountCount;
  AgentBackendUsageWindow pooled;
  pooled.id = group.id;
  const bool everyPercent =
      std::all_of(group.windows.begin(), group.windows.end(),
                  [](const AgentBackendUsageWindow& w) { return w.remainingPercent.has_value(); });
  if (everyAccount && everyPercent) {
    double sum = 0;
    for (const auto& window : group.windows) sum += *window.remainingPercent;
    pooled.remainingPercent = sum / static_cast<double>(group.windows.size());
  }
  // One account with room left is enough to keep the pooled window unlimited.
  pooled.limited = everyAccount && std::all_of(group.windows.begin(), group.windows.end(),
                                               [](const auto& w) { return w.limited; });
  for (const auto& window : group.windows) {
    if (window.resetsAtIso8601 &&
        (!pooled.resetsAtIso8601 || *window.resetsAtIso8601 < *pooled.resetsAtIso8601)) {
      pooled.resetsAtIso8601 = window.resetsAtIso8601;
    }
  }
  return pooled;
}

}  // namespace

std::optional<AgentBackendUsage> HostUsagePool::combine(
    std::string_view backend, const std::vector<RivuHostIdentity>& hosts) {
  const std::vector<AccountReport> accounts = reportsByAccount(backend, hosts);
  if (accounts.empty()) return std::nullopt;
  std::vector<WindowGroup> groups;
  for (const AccountReport& account : accounts) {
    const auto windows = listedUsageWindows(account.report);
    // The account still counts in accounts.size(), so its missing windows show up as groups that
    // are too small: 2 entries against 3 accounts give no percentage.
    if (!windows) continue;
    for (const AgentBackendUsageWindow& window : *windows) {
      if (window.id.empty()) continue;
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const WindowGroup& g) { return g.id == window.id; });
      // Inserting may reallocate the vector and invalidate the iterator, so the returned one is
      // used. Appending keeps the ids in the order they were first seen.
      if (group == groups.end()) group = groups.insert(groups.end(), WindowGroup{window.id, {}});
      group->windows.push_back(window);
    }
  }
  if (groups.empty()) return std::nullopt;
  AgentBackendUsage usage;
  for (const WindowGroup& group : groups) {
    AgentBackendUsageWindow pooled = pooledWindow(group, accounts.size());
    // No partial pool is returned, since leaving out the incomplete window would hide that an
    // account's share is unknown.
    if (!pooled.remainingPercent) return std::nullopt;
    usage.windows.push_back(std::move(pooled));
  }
  usage.accountCount = static_cast<std::int64_t>(accounts.size());
  return usage;
}

}  // namespace trevix
