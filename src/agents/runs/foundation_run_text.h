#pragma once

// The pure text builders of ticket runs.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct FoundationRunContext;

class FoundationRunText {
 public:
  static constexpr std::size_t kMaximumBranchNameLength = 120;

  // Every text sent with a run: trimmed, cut to `bound` UTF-16 units (never inside a surrogate
  // pair) and trimmed again at the cut.
  static std::string bounded(std::string_view text, std::size_t bound);

  // The ticket branch name without its "trevix/" prefix: the ticket's code and title as slugs,
  // cut so that "-" and the run id's SHA-256 digest still fit in 120 characters.
  static std::string branchName(const FoundationRunContext& context);
  // The ticket's code (its id when the code is blank), ": " and its title; the name of the
  // run's thread and the message of its checkpoints.
  static std::string threadName(const FoundationRunContext& context);

  // The worker's fixed texts, kept word for word in resource files beside this code.
  enum class Fixed {
    coordinatorPreamble,
    deliveryPreamble,
    configurationGrant,
    noGrant,
    previewAndWorking,
    finishRule,
    missingOutcomePrompt,
    freshThreadNote,
    historyHeading,
    workerPromptOpening,
    workerPromptClosing,
    resumedThreadNote,
    newThreadNote,
    reconciliationNote,
    steeringPromptOpening,
    mergeWhenReadyNote,
    savedPolicyNote,
    steeringPromptClosing,
    packageProjectValidation,
    generalValidation,
    toolResolutionValidation,
    // The worker's own tools, their refusals and the project configuration texts.
    finishWorkDescription,
    finishWorkActionIdsDescription,
    finishWorkRequirementsDescription,
    outcomeStateRefusal,
    outcomeRequirementsListRefusal,
    outcomeRequirementsBoundRefusal,
    outcomeReadyRefusal,
    outcomeActionIdsRefusal,
    owedConfigurationRefusal,
    readyRecorded,
    unreadyRecorded,
    noConfigurationGrantRefusal,
    projectConfigureDescription,
    projectIdDescription,
    sourceRootDescription,
    checkoutPathDescription,
    configurationOperationRefusal,
    sourceRootRequired,
    checkoutPathRequired,
    sourceRootOutside,
    targetProjectRefusal,
    projectUnreadable,
    sourceRootNotApplied,
    codeFolderNotApplied,
    codeFolderProtected,
    codeFolderForeign,
    sourceRootChange,
    codeFolderChange,
    unnamedConfigurationChange,
    configurationRejected,
    configurationMatched,
    configurationApplied,
    // Reconciliation, repair and publication turns.
    conflictResolutionOpening,
    conflictResolutionClosing,
    integrationRecoveryOpening,
    integrationRecoveryClosing,
    publicationValidationInstruction,
    publicationLocalEditsInstruction,
    publicationConflictsInstruction,
  };
  static std::string fixed(Fixed text);
  // The fixed text with each "{}" replaced by the next value, in order; the values are not
  // searched again, so a value may itself hold "{}".
  static std::string filled(Fixed text, std::initializer_list<std::string_view> values);

  static constexpr std::string_view kConfigurationGrant = "ticket-owned-project-configuration-v1";

  // The worker thread's developer instructions: the preambles, the trimmed extra text, the
  // configuration grant (or its absence) of the run, and the Preview and working text.
  static std::string developerInstructions(const FoundationRunContext& context,
                                           const std::optional<std::string>& extra = std::nullopt);
  // The prompt of a turn that works on the ticket itself; a run whose last checkpoint has a
  // hand-off also gets its recovery block, noting whether the thread was `resumed`.
  static std::string workerPrompt(const FoundationRunContext& context, bool resumed);
  // The prompt of a turn that applies a member's newer instruction.
  static std::string steeringPrompt(const FoundationRunContext& context,
                                    std::string_view instruction, bool mergeWhenReady);
  static std::string validationInstructions(bool packageProject);
  // The prompt of a turn that resolves the conflicts of merging `defaultRevision` into the
  // ticket branch.
  static std::string conflictResolutionPrompt(const FoundationRunContext& context,
                                              const std::vector<std::string>& conflictPaths,
                                              std::string_view defaultRevision);
  // The prompt of a turn that repairs a candidate its integration rejected with `failure`.
  static std::string integrationRecoveryPrompt(const FoundationRunContext& context,
                                               std::string_view failure);
  // The project's folder inside the repository, normalised; "." for anything outside it.
  static std::string projectPath(const FoundationRunContext& context);
};

}  // namespace trevix
