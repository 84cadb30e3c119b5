#pragma once

// What the run lease family shares with the calls made under a run lease in other modules: the
// lease check, the run document's readers and the candidate delivery state.

#include "backend/contract/run_lease_callables.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "base/time.h"
#include "base/value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ServerContext;

namespace run_lease {

inline constexpr std::size_t kMaximumRevisionLength = 200;
inline constexpr std::size_t kMaximumMessageLength = 4000;

struct HeldLease {
  AuthenticatedHost host;
  std::string organizationId;
  std::string runId;
  std::string path;
  std::int64_t fence = 0;
  std::string tokenDigest;
  Value run;
};

[[noreturn]] void invalid(std::string_view key);
// "invalid-argument" for a field the contract read but the callable's rule refuses:
// "expected <expected> at payload.<key>".
[[noreturn]] void invalidField(std::string_view expected, std::string_view key);
bool isTerminal(std::string_view phase);
std::string runPath(const std::string& organizationId, const std::string& runId);
std::string textOf(const Value& map, std::string_view key);
bool flagOf(const Value& map, std::string_view key);
// A time the backend stored as text; the epoch for a text that does not parse.
Instant storedInstant(const Value& map, std::string_view key);
// A text of the payload, trimmed and cut to `limit` code units; "" when absent or null.
std::string boundedText(const Value& payload, std::string_view key, std::size_t limit);
// As boundedText, "invalid-argument" when empty.
std::string requiredText(const Value& payload, std::string_view key, std::size_t limit);
std::vector<std::string> requiredTextList(const Value& payload, std::string_view key);
// Whether a holder document's lease ("leaseSessionId", "leaseHostId", "leaseAccountId",
// "sessionBoundLease", "leaseExpiresAtIso8601") still binds it: a session-bound one while its
// session is the holder host's registered session, a clock-bound one until its expiry.
bool holdsLiveLease(ServerContext& context, const Value& holder, Instant now);
// Removes the holder's lease fields; the fence stays.
void clearHolder(Value& run);
Value loadRun(ServerContext& context, const std::string& path);
// Brings the ticket's host work entry in line with its run after the run's lease changed: a
// claimed or waiting run's entry is replaced, a paused one's removed.
void refreshHostWork(ServerContext& context, const std::string& organizationId,
                     const std::string& runId, const Value& run);

// The caller, its identity and its lease, before the run is read.
HeldLease leaseCaller(ServerContext& context, const contract::RunLeaseHold& hold);
// Loads the run into `held`; "aborted" unless the caller's lease is its current, live lease.
void requireCurrentLease(ServerContext& context, HeldLease& held);
// "failed-precondition" unless the validation is the run's candidate.
void requireCurrentCandidate(const Value& run, const std::string& validationId);
// As above, for the payload's "candidateValidationId".
void requireCurrentCandidate(const Value& run, const Value& payload);
// Whether the run's candidate may be merged without a member's review.
bool mergeAuthorized(const Value& run);
// Marks the run's validated candidate ready (ids named by its digest) and settles its merge policy
// (its own, else its ticket's, else its organization's); false when it already was.
bool markCandidateReady(ServerContext& context, const std::string& organizationId, Value& run,
                        Instant now);
contract::CandidateReadinessAnswer readinessOf(const Value& run, const std::string& runId);
Value readinessAnswer(const Value& run, const std::string& runId);

}  // namespace run_lease
}  // namespace trevix
