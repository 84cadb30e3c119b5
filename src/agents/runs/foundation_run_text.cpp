/*
 * Assembles the prompts, instructions and names a run needs from its context and from fixed texts
 * stored as Qt resources. `fixed` turns an enumerator into a resource name and reads the text anew
 * on each call, so a missing one throws while a prompt is being built. The worker, steering,
 * conflict and recovery prompts share a frame: `promptHead` opens them and `developerInstructions`
 * closes them. Texts are joined as they are, so spacing that is not added here has to come from
 * the resource itself.
 */
#include "agents/runs/foundation_run_text.h"

#include "agents/runs/foundation_run_context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "models/rivu_run_handoff.h"

#include <QFile>

#include <algorithm>

namespace trevix {

namespace {

// Runs of characters outside [a-z0-9] (and '-' when `keepHyphens`) become one "-"; hyphens at
// either end are dropped.
std::string branchSlug(std::string_view raw, bool keepHyphens) {
  // Without `keepHyphens`, "Fix: API v2!" is lowered, ": " becomes one hyphen, and the one left by
  // "!" is cut at the end: "fix-api-v2". Bytes outside ASCII count as a gap, so "Café 2" gives
  // "caf-2".
  const std::string lowered = text::toLower(text::trim(raw));
  std::string slug;
  bool inGap = false;
  for (const char c : lowered) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (keepHyphens && c == '-');
    if (kept) {
      // The hyphen is written only when the next kept character arrives, which is how a gap of any
      // length becomes a single one.
      if (inGap) slug += '-';
      inGap = false;
      slug += c;
    } else {
      inGap = true;
    }
  }
  if (inGap) slug += '-';
  const std::size_t first = slug.find_first_not_of('-');
  // Nothing usable was left. The empty result tells `branchName` to use its fallback.
  if (first == std::string::npos) return {};
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

const char* fixedTextResource(FoundationRunText::Fixed text) {
  using Fixed = FoundationRunText::Fixed;
  // Each name must equal a resource's file name without ".txt". The switch has no default, so a
  // compiler that checks switches over enums can point out an enumerator without a name.
  switch (text) {
    case Fixed::coordinatorPreamble: return "coordinator_preamble";
    case Fixed::deliveryPreamble: return "delivery_preamble";
    case Fixed::configurationGrant: return "configuration_grant_text";
    case Fixed::noGrant: return "no_grant_text";
    case Fixed::previewAndWorking: return "preview_and_working_text";
    case Fixed::finishRule: return "finish_rule";
    case Fixed::missingOutcomePrompt: return "missing_outcome_prompt";
    case Fixed::freshThreadNote: return "fresh_thread_note";
    case Fixed::historyHeading: return "history_heading";
    case Fixed::workerPromptOpening: return "worker_prompt_opening";
    case Fixed::workerPromptClosing: return "worker_prompt_closing";
    case Fixed::resumedThreadNote: return "resumed_thread_note";
    case Fixed::newThreadNote: return "new_thread_note";
    case Fixed::reconciliationNote: return "reconciliation_note";
    case Fixed::steeringPromptOpening: return "steering_prompt_opening";
    case Fixed::mergeWhenReadyNote: return "merge_when_ready_note";
    case Fixed::savedPolicyNote: return "saved_policy_note";
    case Fixed::steeringPromptClosing: return "steering_prompt_closing";
    case Fixed::packageProjectValidation: return "package_project_validation";
    case Fixed::generalValidation: return "general_validation";
    case Fixed::toolResolutionValidation: return "tool_resolution_validation";
    case Fixed::finishWorkDescription: return "finish_work_description";
    case Fixed::finishWorkActionIdsDescription: return "finish_work_action_ids_description";
    case Fixed::finishWorkRequirementsDescription: return "finish_work_requirements_description";
    case Fixed::outcomeStateRefusal: return "outcome_state_refusal";
    case Fixed::outcomeRequirementsListRefusal: return "outcome_requirements_list_refusal";
    case Fixed::outcomeRequirementsBoundRefusal: return "outcome_requirements_bound_refusal";
    case Fixed::outcomeReadyRefusal: return "outcome_ready_refusal";
    case Fixed::outcomeActionIdsRefusal: return "outcome_action_ids_refusal";
    case Fixed::owedConfigurationRefusal: return "owed_configuration_refusal";
    case Fixed::readyRecorded: return "ready_recorded";
    case Fixed::unreadyRecorded: return "unready_recorded";
    case Fixed::noConfigurationGrantRefusal: return "no_configuration_grant_refusal";
    case Fixed::projectConfigureDescription: return "project_configure_description";
    case Fixed::projectIdDescription: return "project_id_description";
    case Fixed::sourceRootDescription: return "source_root_description";
    case Fixed::checkoutPathDescription: return "checkout_path_description";
    case Fixed::configurationOperationRefusal: return "configuration_operation_refusal";
    case Fixed::sourceRootRequired: return "source_root_required";
    case Fixed::checkoutPathRequired: return "checkout_path_required";
    case Fixed::sourceRootOutside: return "source_root_outside";
    case Fixed::targetProjectRefusal: return "target_project_refusal";
    case Fixed::projectUnreadable: return "project_unreadable";
    case Fixed::sourceRootNotApplied: return "source_root_not_applied";
    case Fixed::codeFolderNotApplied: return "code_folder_not_applied";
    case Fixed::codeFolderProtected: return "code_folder_protected";
    case Fixed::codeFolderForeign: return "code_folder_foreign";
    case Fixed::sourceRootChange: return "source_root_change";
    case Fixed::codeFolderChange: return "code_folder_change";
    case Fixed::unnamedConfigurationChange: return "unnamed_configuration_change";
    case Fixed::configurationRejected: return "configuration_rejected";
    case Fixed::configurationMatched: return "configuration_matched";
    case Fixed::configurationApplied: return "configuration_applied";
    case Fixed::conflictResolutionOpening: return "conflict_resolution_opening";
    case Fixed::conflictResolutionClosing: return "conflict_resolution_closing";
    case Fixed::integrationRecoveryOpening: return "integration_recovery_opening";
    case Fixed::integrationRecoveryClosing: return "integration_recovery_closing";
    case Fixed::publicationValidationInstruction: return "publication_validation_instruction";
    case Fixed::publicationLocalEditsInstruction: return "publication_local_edits_instruction";
    case Fixed::publicationConflictsInstruction: return "publication_conflicts_instruction";
  }
  return "";
}

// The ticket's code, or its id when the code is blank.
std::string ticketLabel(const FoundationRunContext& context) {
  std::string code = text::trim(context.ticket.code);
  return code.empty() ? context.ticket.ticket.id : code;
}

// "<opening><code> — <title>\nProject path in this ticket worktree: <path>"
std::string promptHead(const FoundationRunContext& context, FoundationRunText::Fixed opening) {
  // The label follows the opening text directly, so that text has to end with its own separator.
  return FoundationRunText::fixed(opening) + ticketLabel(context) + " — " +
         context.ticket.ticket.title +
         "\nProject path in this ticket worktree: " + FoundationRunText::projectPath(context);
}

// Tells the worker where an earlier one stopped. `resumed` changes only which thread note is
// added; the checkpoint, summary and next action are the same either way.
std::string recoveryBlock(const RivuRunCheckpoint& checkpoint, const RivuRunHandoff& handoff,
                          bool resumed) {
  using Fixed = FoundationRunText::Fixed;
  std::string block = "\nRecovery checkpoint: " + checkpoint.commitSha + " on " +
                      checkpoint.branch + "\nPrevious worker summary: " +
                      RivuRunHandoff::decodeWorkerSummary(handoff.summary).outcome +
                      "\nNext action: " + handoff.nextAction + "\n";
  // The heading is left out when the list is absent or empty, so the worker does not see a title
  // with nothing under it.
  if (handoff.remainingRequirements && !handoff.remainingRequirements->empty()) {
    block += "Remaining accepted requirements:\n";
    bool first = true;
    for (const std::string& requirement : *handoff.remainingRequirements) {
      // The line break goes before each item but the first, so the list ends without one and the
      // two breaks after it make exactly one blank line.
      block += (first ? "- " : "\n- ") + requirement;
      first = false;
    }
  }
  block += "\n\n";
  block += FoundationRunText::fixed(resumed ? Fixed::resumedThreadNote : Fixed::newThreadNote);
  block += FoundationRunText::fixed(Fixed::reconciliationNote);
  return block;
}

}  // namespace

std::string FoundationRunText::fixed(Fixed text) {
  const QString path = QStringLiteral(":/trevix/agents/runs/worker_texts/") +
                       QString::fromUtf8(fixedTextResource(text)) + QStringLiteral(".txt");
  QFile file(path);
  // Throws instead of returning an empty string, which would silently drop instructions from a
  // prompt.
  if (!file.open(QIODevice::ReadOnly)) {
    throw Error("invalid_state", "A worker text is missing from this build.");
  }
  const QByteArray bytes = file.readAll();
  // Built with an explicit length, so a zero byte would not cut the text short. The file is opened
  // without text mode, and line endings stay as stored.
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Replaces each "{}" in order. For "a {} b {}" the first slot is at 2 and the search resumes at 4;
// the second is at 7 and it resumes at 9, the end. The search runs over the pattern and not the
// result, so a value that itself contains "{}" is not filled again.
std::string FoundationRunText::filled(Fixed text,
                                      std::initializer_list<std::string_view> values) {
  const std::string pattern = fixed(text);
  std::string result;
  std::size_t from = 0;
  std::size_t used = 0;
  for (const std::string_view value : values) {
    const std::size_t at = pattern.find("{}", from);
    if (at == std::string::npos) break;
    result.append(pattern, from, at - from).append(value);
    from = at + 2;
    ++used;
  }
  // Catches both mismatches: two values for one slot stop with `used` at 1, and one value for two
  // slots leaves a "{}" behind. Either throws, so no half-filled text gets out.
  if (used != values.size() || pattern.find("{}", from) != std::string::npos) {
    throw Error("invalid_state", "A worker text was filled with the wrong number of values.");
  }
  return result.append(pattern, from);
}

std::string FoundationRunText::developerInstructions(const FoundationRunContext& context,
                                                     const std::optional<std::string>& extra) {
  // Both branches of the conditional give a temporary, a copy of the list or an empty one, and the
  // reference keeps it alive to the end of the function. An absent list therefore means no grant.
  const std::vector<std::string>& capabilities =
      context.run.requiredHostCapabilities ? *context.run.requiredHostCapabilities
                                           : std::vector<std::string>();
  const bool granted = std::find(capabilities.begin(), capabilities.end(),
                                 kConfigurationGrant) != capabilities.end();
  // Exactly one of the two grant texts goes in. `extra` is trimmed and the grant text follows it
  // with no break added; the prompts built in this class pass no `extra`.
  return fixed(Fixed::coordinatorPreamble) + fixed(Fixed::deliveryPreamble) + "\n" +
         (extra ? text::trim(*extra) : std::string()) +
         fixed(granted ? Fixed::configurationGrant : Fixed::noGrant) +
         fixed(Fixed::previewAndWorking);
}

std::string FoundationRunText::workerPrompt(const FoundationRunContext& context, bool resumed) {
  std::string prompt = promptHead(context, Fixed::workerPromptOpening) + "\n\n" +
                       context.ticket.ticket.description;
  // Only the last checkpoint counts: when it has no handoff, an earlier one's is not used, and
  // `resumed` then has no effect. The empty test must come first, as `back()` on an empty vector
  // is undefined.
  if (!context.run.checkpoints.empty() && context.run.checkpoints.back().handoff) {
    const RivuRunCheckpoint& last = context.run.checkpoints.back();
    prompt += recoveryBlock(last, *last.handoff, resumed);
  }
  return prompt + fixed(Fixed::workerPromptClosing) + developerInstructions(context);
}

// The new instruction comes before the original description, and both are passed on, so the worker
// can weigh the update against the requirements that still stand. One of two notes tells it how to
// treat merging.
std::string FoundationRunText::steeringPrompt(const FoundationRunContext& context,
                                              std::string_view instruction, bool mergeWhenReady) {
  return promptHead(context, Fixed::steeringPromptOpening) + "\n\nLatest project instruction:\n" +
         std::string(instruction) +
         "\n\nOriginal ticket requirements (preserve these wherever compatible with the accepted "
         "updates):\n" +
         context.ticket.ticket.description + "\n\n" +
         fixed(mergeWhenReady ? Fixed::mergeWhenReadyNote : Fixed::savedPolicyNote) +
         fixed(Fixed::steeringPromptClosing) + developerInstructions(context);
}

// The tool resolution text follows in both cases; the flag only picks the text before it.
std::string FoundationRunText::validationInstructions(bool packageProject) {
  return fixed(packageProject ? Fixed::packageProjectValidation : Fixed::generalValidation) +
         fixed(Fixed::toolResolutionValidation);
}

std::string FoundationRunText::conflictResolutionPrompt(
    const FoundationRunContext& context, const std::vector<std::string>& conflictPaths,
    std::string_view defaultRevision) {
  std::string paths;
  // One "- " line per path, with no break after the last. An empty list leaves the heading with
  // nothing below it.
  for (const std::string& path : conflictPaths) paths += (paths.empty() ? "- " : "\n- ") + path;
  return promptHead(context, Fixed::conflictResolutionOpening) +
         "\nDefault revision being integrated: " + std::string(defaultRevision) +
         "\nExact unresolved paths:\n" + paths + fixed(Fixed::conflictResolutionClosing) +
         developerInstructions(context);
}

std::string FoundationRunText::integrationRecoveryPrompt(const FoundationRunContext& context,
                                                         std::string_view failure) {
  return promptHead(context, Fixed::integrationRecoveryOpening) + "\nIntegration result: " +
         std::string(failure) + fixed(Fixed::integrationRecoveryClosing) +
         developerInstructions(context);
}

// Gives a relative path with forward slashes, or "." for the repository root. "apps\web/./"
// becomes "apps/web", while an empty path, "/srv", "~/x" and "C:\work" become ".".
std::string FoundationRunText::projectPath(const FoundationRunContext& context) {
  std::string path = text::trim(context.project.pathInRepository);
  // Has to run before the checks below, which look only for "/": otherwise "C:\work" would not be
  // recognized as a path with a drive letter.
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool driveLetter = path.size() >= 3 &&
                           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                           path[1] == ':' && path[2] == '/';
  if (path.empty() || path.starts_with("/") || path.starts_with("~/") || driveLetter) return ".";
  std::string joined;
  for (const std::string& segment : text::split(path, "/")) {
    if (segment.empty() || segment == ".") continue;
    // A parent segment discards the whole path instead of being resolved: "a/../b" gives ".", not
    // "b".
    if (segment == "..") return ".";
    joined += (joined.empty() ? "" : "/") + segment;
  }
  return joined.empty() ? "." : joined;
}

// Code "REV-12" and title "Fix API" give "rev-12-fix-api-" and the 64 hex digits of the run id's
// hash. The same context gives the same name again, but a changed code or title gives another, so
// the name cannot be recomputed after such an edit.
std::string FoundationRunText::branchName(const FoundationRunContext& context) {
  std::string code = branchSlug(context.ticket.code, true);
  // A code without any usable character falls back to the ticket number, so ticket 7 gives
  // "ticket-7".
  if (code.empty()) code = "ticket-" + std::to_string(context.ticket.ticket.number);
  std::string title = branchSlug(context.ticket.ticket.title, false);
  if (title.empty()) title = "work";
  const std::string suffix = "-" + sha256Hex(context.run.id);
  std::string head = code + "-" + title;
  // Only the readable part is cut; the hash stays whole, so runs with the same code and title
  // still get different names. The maximum must be at least the suffix's 65 characters, or the
  // unsigned subtraction wraps. The head is plain ASCII, so the cut cannot split a character.
  head.resize(std::min(head.size(), kMaximumBranchNameLength - suffix.size()));
  return head + suffix;
}

std::string FoundationRunText::threadName(const FoundationRunContext& context) {
  std::string code = text::trim(context.ticket.code);
  // The same fallback as in `ticketLabel`: a blank code gives way to the ticket id, so the name
  // does not start with a bare colon.
  if (code.empty()) code = context.ticket.ticket.id;
  return code + ": " + text::trim(context.ticket.ticket.title);
}

}  // namespace trevix
