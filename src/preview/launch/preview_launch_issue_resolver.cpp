/*
 * Sorts an exception from opening a Preview into one of four issues and derives the id of a
 * failure report. failure() does the sorting: it rethrows the stored exception to learn its type,
 * looks a runtime adapter code up in the three tables, and treats a manifest format error as a
 * setup problem. resolve() keeps only the issue from that result. attemptId() hashes such a
 * failure with its project and revision; nothing here keeps state.
 */
#include "preview/launch/preview_launch_issue_resolver.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/primary/preview_surface_manifest_service.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {

// The size is written out, so it changes together with the list: with too few entries the rest
// would be empty views, and an empty code would match them.
constexpr std::array<std::string_view, 17> kSetupCodes = {
    "preview_surface_missing",       "preview_surface_count_invalid",
    "runtime_adapter_unavailable",   "web_arguments_invalid",
    "web_command_missing",           "web_local_url_invalid",
    "web_loopback_url_required",     "web_non_loopback_listener",
    "web_preview_loopback_url_required", "web_prepare_arguments_invalid",
    "web_prepare_command_invalid",   "web_prepare_surface_invalid",
    "web_readiness_url_invalid",     "web_root_path_unavailable",
    "web_root_path_unsafe",          "web_surface_required",
    "web_viewport_invalid"};

constexpr std::array<std::string_view, 2> kPreparationCodes = {"web_prepare_failed",
                                                               "web_prepare_timeout"};

constexpr std::array<std::string_view, 21> kLaunchCodes = {
    "flutter_web_compile_failed",     "flutter_web_app_unavailable",
    "flutter_web_machine_command_failed", "flutter_web_process_exited",
    "flutter_web_process_stopped",    "flutter_web_startup_timeout",
    "preview_source_retired_client",  "web_process_exited",
    "web_listener_unavailable",       "web_preview_configure_failed",
    "web_preview_flutter_view_missing", "web_preview_identity_conflict",
    "web_preview_navigation_blocked", "web_preview_navigation_failed",
    "web_preview_open_failed",        "web_preview_page_failed",
    "web_preview_reload_busy",        "web_preview_reload_failed",
    "web_preview_reload_timeout",     "web_preview_runtime_stopped",
    "web_readiness_timeout"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isFormatError(const Error& error) {
  return error.code() == PreviewSurfaceManifestService::kFormatError;
}

}  // namespace

// The tables share no code, so the order of the checks does not matter. "web_prepare_timeout"
// gives preparationFailed, "web_readiness_timeout" gives launchFailed, and a code in no table,
// such as "preview_host_unavailable", gives hostUnavailable.
PreviewLaunchIssue PreviewLaunchIssueResolver::resolveCode(std::string_view code) {
  if (listed(kSetupCodes, code)) return PreviewLaunchIssue::setupRequired;
  if (listed(kPreparationCodes, code)) return PreviewLaunchIssue::preparationFailed;
  if (listed(kLaunchCodes, code)) return PreviewLaunchIssue::launchFailed;
  return PreviewLaunchIssue::hostUnavailable;
}

PreviewLaunchIssue PreviewLaunchIssueResolver::resolve(const std::exception_ptr& error) {
  return failure(error).issue;
}

PreviewLaunchFailure PreviewLaunchIssueResolver::failure(const std::exception_ptr& error) {
  // A null pointer skips the rethrow and reaches the last return, as does an Error that is not a
  // format error; both come back without code or message.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RuntimeAdapterException& runtime) {
    return {resolveCode(runtime.code()), runtime.code(), runtime.message()};
  } catch (const Error& other) {
    if (isFormatError(other))
      return {PreviewLaunchIssue::setupRequired, std::string(kConfigurationInvalid),
              other.message()};
  } catch (...) {
  }
  return {PreviewLaunchIssue::hostUnavailable, std::nullopt, std::nullopt};
}

std::string PreviewLaunchIssueResolver::attemptId(std::string_view projectId,
                                                  const PreviewLaunchFailure& failure,
                                                  const std::optional<std::string>& revision) {
  const std::string issue(enumName(failure.issue));
  // Trimming makes a blank value count as a missing one, so both lead to the same id.
  const std::string code = failure.failureCode ? text::trim(*failure.failureCode) : "";
  const std::string message = failure.message ? text::trim(*failure.message) : "";
  const std::string tip = revision ? text::trim(*revision) : "";
  // For project "p1" with setupRequired and nothing else known, the parts are p1, setupRequired,
  // setupRequired, no-failure-message, no-surface and unknown-revision.
  std::string joined(projectId);
  for (const std::string& part :
       {issue, code.empty() ? issue : code, message.empty() ? "no-failure-message" : message,
        std::string("no-surface"), tip.empty() ? "unknown-revision" : tip}) {
    // Appended as a char, because the literal "\0" would add nothing. The separator keeps "ab" and
    // "c" apart from "a" and "bc".
    joined += '\0';
    joined += part;
  }
  return "preview-" + sha256Hex(joined);
}

}  // namespace trevix
