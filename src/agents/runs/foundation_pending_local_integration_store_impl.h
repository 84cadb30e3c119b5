#pragma once

// The files of pending local integration records: one per run and repository workspace, at
// "<root>/run_recovery/local_integrations/<organizationId>/<runId>.json". A write replaces the
// file atomically and syncs its folder before it returns, so that a crash right after it (the
// branch moving next) keeps the intent; a reader sees the old or the new record, never half.
// A record may only be rewritten with the same intent.
//
// The store keeps no state; any number of instances behave alike. Synchronous: the files are
// small, and each run's record is written by that run's executor alone.

#include "agents/runs/foundation_pending_local_integration.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuHostLaunchIdentity;

// A record file the listing could not take, with the error the strict listing would have failed
// with. The identifiers come from the file's place, so the caller can hold back that run alone.
struct FoundationPendingLocalIntegrationFailure {
  std::filesystem::path file;
  std::string organizationId;
  std::string runId;
  std::exception_ptr error;
};

struct FoundationPendingLocalIntegrationListing {
  std::vector<FoundationPendingLocalIntegration> records;  // one per run, in first-seen order
  std::vector<FoundationPendingLocalIntegrationFailure> failures;
};

class FoundationPendingLocalIntegrationStoreImpl {
 public:
  static constexpr std::string_view kRecordFolder = "run_recovery/local_integrations";

  // State error "The Application Support recovery root is invalid." for a root that is not
  // absolute or holds NUL; the identifiers pass safeIdentifier.
  static std::filesystem::path recordFile(std::string_view root, std::string_view organizationId,
                                          std::string_view runId);
  // The trimmed value; state error "<key> is invalid for local integration recovery." unless it
  // is 1 to 160 letters, digits, underscores or hyphens.
  static std::string safeIdentifier(std::string_view value, std::string_view key);

  // Nothing when no file exists; a file of another identity is an error.
  std::optional<FoundationPendingLocalIntegration> read(const std::string& root,
                                                        const std::string& organizationId,
                                                        const std::string& runId) const;
  // Validates, checks the intent of a record already on disk, then replaces the file durably.
  void write(const std::string& root, const FoundationPendingLocalIntegration& record) const;
  // Deletes the file when it holds the same intent; a record of another intent stays.
  void remove(const std::string& root, const FoundationPendingLocalIntegration& record) const;

  static FoundationPendingLocalIntegration decode(const std::filesystem::path& file);
  static void validate(const FoundationPendingLocalIntegration& record);
  static void assertSameIntent(const FoundationPendingLocalIntegration& existing,
                               const FoundationPendingLocalIntegration& next);
  static void assertDuplicateRecord(const FoundationPendingLocalIntegration& first,
                                    const FoundationPendingLocalIntegration& second);

  // Every ".json" file below the top-level record folder and below each workspace's, links not
  // followed, in the order found.
  static std::vector<std::filesystem::path> pendingRecordFiles(
      std::string_view applicationSupportDirectory);
  // All records of this Mac; any corrupt, foreign or conflicting file fails the whole listing.
  std::vector<FoundationPendingLocalIntegration> pendingRecords(
      const RivuHostLaunchIdentity& identity) const;
  // The same records, but a file that fails is reported beside the others instead of failing
  // them all; every file of a run with a failing file is held back. Nothing is moved or deleted.
  FoundationPendingLocalIntegrationListing pendingRecordListing(
      const RivuHostLaunchIdentity& identity) const;
  // Deletes this Mac's files of the run once all of them passed their checks.
  void deleteResolved(const RivuHostLaunchIdentity& identity, const std::string& organizationId,
                      const std::string& runId) const;

  // The managed Application Support folder; state error "Trevix Rivu cannot resolve
  // Application Support." without a home folder.
  static std::string applicationSupportDirectory();
};

}  // namespace trevix
