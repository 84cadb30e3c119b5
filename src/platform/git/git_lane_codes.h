/*
 * Gives git lane work one shared spelling for what it reports, so that the code that fails and the
 * code that reacts compare the same text. Failures sit in one namespace and the names of passed
 * checks in another, which keeps a bad outcome from being mistaken for a good one. The constants
 * are views of string literals: they need no set-up at run time, stay valid for the whole program
 * and are cheap to copy. A table near the end turns ticket wording into source-lane wording and
 * stands after the constants it pairs. Compare whole codes, because some are the head or tail of
 * another.
 */
#pragma once

// The codes of the git lane orchestrator and the attached checkout's synchronisation: returned as
// a result's failure code, or raised as RivuPlatformFoundationException where marked (a group
// marked raised raises them all). Callers branch on these constants, never on a code spelled out
// again.

#include <string_view>
#include <utility>

namespace trevix::lane_failure {

// ---- The object store, the main line and the warm lanes -------------------------------------
inline constexpr std::string_view kRepositoryDirectoryMaterializationFailed =
    "repository_directory_materialization_failed";
// Probe, clone and validity each have a code, so that a question which got no answer is not taken
// for an object store that was looked at and refused.
inline constexpr std::string_view kRepositoryObjectStoreProbeFailed =
    "repository_object_store_probe_failed";
inline constexpr std::string_view kRepositoryObjectStoreCloneFailed =
    "repository_object_store_clone_failed";
inline constexpr std::string_view kRepositoryObjectStoreInvalid = "repository_object_store_invalid";
// A failed read leaves the remote unknown, while the mismatch below needs a remote that was read
// and differs. Merging the two would report a wrong remote where none was seen.
inline constexpr std::string_view kRepositoryRemoteReadFailed = "repository_remote_read_failed";
inline constexpr std::string_view kRepositoryRemoteMismatch = "repository_remote_mismatch";
inline constexpr std::string_view kRepositoryFetchFailed = "repository_fetch_failed";
// This text is also the tail of "local_repository_default_branch_unavailable". A test with
// ends_with or find would therefore match both codes, and only equality tells them apart.
inline constexpr std::string_view kRepositoryDefaultBranchUnavailable =
    "repository_default_branch_unavailable";
// Three codes begin with "local_default_reference_": this one, the initialization failure and the
// unavailable one. They name separate stages, so a shared prefix is not enough to choose a
// reaction.
inline constexpr std::string_view kLocalDefaultReferenceProbeFailed =
    "local_default_reference_probe_failed";
inline constexpr std::string_view kLocalRepositoryImportFailed = "local_repository_import_failed";
inline constexpr std::string_view kLocalRepositoryDefaultBranchUnavailable =
    "local_repository_default_branch_unavailable";
inline constexpr std::string_view kLocalDefaultReferenceInitializationFailed =
    "local_default_reference_initialization_failed";
inline constexpr std::string_view kLocalDefaultReferenceUnavailable =
    "local_default_reference_unavailable";
// Ancestry and advance belong to the same "attached_default_" family as the fetch and unavailable
// codes, which stand further down with the publication codes. A change to the family has to cover
// both places.
inline constexpr std::string_view kAttachedDefaultAncestryFailed =
    "attached_default_ancestry_failed";
inline constexpr std::string_view kAttachedDefaultAdvanceFailed = "attached_default_advance_failed";
// Raised.
inline constexpr std::string_view kSourceLaneIsNotWarmLane = "source_lane_is_not_warm_lane";
// Raised.
inline constexpr std::string_view kWarmLaneCacheMissing = "warm_lane_cache_missing";
// The mark "Raised." covers just the constant under it. From here to the end of this group the
// codes come back in a result, so a caller has to look at the failure code and not wait for an
// exception.
inline constexpr std::string_view kWarmLaneDirectoryMaterializationFailed =
    "warm_lane_directory_materialization_failed";
inline constexpr std::string_view kWarmLaneProbeFailed = "warm_lane_probe_failed";
inline constexpr std::string_view kWarmLaneCreationFailed = "warm_lane_creation_failed";
inline constexpr std::string_view kWarmLaneRepositoryMismatch = "warm_lane_repository_mismatch";
// A status command that failed says nothing about local changes, so it must not be read as clean
// or as dirty. The dirty code below is for a lane whose state is known.
inline constexpr std::string_view kWarmLaneStatusFailed = "warm_lane_status_failed";
inline constexpr std::string_view kWarmLaneDirty = "warm_lane_dirty";
inline constexpr std::string_view kWarmLaneRefreshFailed = "warm_lane_refresh_failed";
inline constexpr std::string_view kWarmLaneRevisionFailed = "warm_lane_revision_failed";

// ---- Default-branch files and the publication remote (raised) -------------------------------
inline constexpr std::string_view kDefaultConfigurationUnavailable =
    "default_configuration_unavailable";
// The heading marks this whole group as raised, so a caller that looks only at a result's failure
// code does not meet these five codes. It has to handle the exception that carries them.
inline constexpr std::string_view kDefaultConfigurationDiverged = "default_configuration_diverged";
inline constexpr std::string_view kDefaultConfigurationNotFile = "default_configuration_not_file";
inline constexpr std::string_view kPublicationRemoteUnavailable = "publication_remote_unavailable";
inline constexpr std::string_view kPublicationRemoteIsLocal = "publication_remote_is_local";

// ---- Candidate validation, local integration and rollback -----------------------------------
// Raised.
inline constexpr std::string_view kCandidateValidationLaneRequired =
    "candidate_validation_lane_required";
// Back to codes returned in a result. The lane codes that follow keep the long prefix
// "candidate_validation_lane_", while the revision mismatch and the ancestry and diff codes drop
// the word "lane".
inline constexpr std::string_view kCandidateValidationLaneStatusFailed =
    "candidate_validation_lane_status_failed";
// "candidate_validation_lane_dirty" and "candidate_validation_lane_not_clean" are two codes with
// two texts. A caller that treats them alike has to name both constants, since a comparison with
// one does not match the other.
inline constexpr std::string_view kCandidateValidationLaneDirty = "candidate_validation_lane_dirty";
inline constexpr std::string_view kCandidateValidationLaneCheckoutFailed =
    "candidate_validation_lane_checkout_failed";
// No revision could be had here; the mismatch code below needs one that was read. For example,
// with A expected, a failed read gives this code and a read of B gives the mismatch.
inline constexpr std::string_view kCandidateValidationLaneRevisionFailed =
    "candidate_validation_lane_revision_failed";
inline constexpr std::string_view kCandidateValidationRevisionMismatch =
    "candidate_validation_revision_mismatch";
// GitCommitFacts can answer an ancestry question with yes or with nothing. A fact it does not hold
// is therefore no ground for this code; git has to be asked first.
inline constexpr std::string_view kCandidateBaseAncestryFailed = "candidate_base_ancestry_failed";
// As with ancestry, only clean diffs are remembered, so an absent entry in GitCommitFacts means
// unknown and not a failed check.
inline constexpr std::string_view kCandidateDiffCheckFailed = "candidate_diff_check_failed";
inline constexpr std::string_view kCandidateValidationLaneNotClean =
    "candidate_validation_lane_not_clean";
// Raised.
inline constexpr std::string_view kLocalDefaultBranchRequired = "local_default_branch_required";
inline constexpr std::string_view kLocalIntegrationCandidateInvalid =
    "local_integration_candidate_invalid";
inline constexpr std::string_view kLocalMainLaneUnavailable = "local_main_lane_unavailable";
inline constexpr std::string_view kLocalDefaultBaseAncestryFailed =
    "local_default_base_ancestry_failed";
inline constexpr std::string_view kLocalIntegrationDirectoryUnavailable =
    "local_integration_directory_unavailable";
// A conflict is an outcome of comparing contents, and repeating the same merge of the same commits
// gives it again. The tree and commit codes below are kept apart from it because they name
// failures of a step.
inline constexpr std::string_view kLocalIntegrationConflict = "local_integration_conflict";
inline constexpr std::string_view kLocalIntegrationTrivialDeletionFailed =
    "local_integration_trivial_deletion_failed";
// A git commit records a finished tree, so the tree has to exist before the commit can be made.
// With a code for each, the caller can see how far the work came.
inline constexpr std::string_view kLocalIntegrationTreeFailed = "local_integration_tree_failed";
inline constexpr std::string_view kLocalIntegrationCommitFailed = "local_integration_commit_failed";
inline constexpr std::string_view kLocalDefaultBranchAdvanceFailed =
    "local_default_branch_advance_failed";
// Not the same as the advance failure above: one text speaks of a move that failed, the other of a
// branch that changed. Keep both, since a caller may want to start again from the new revision in
// only one of the cases.
inline constexpr std::string_view kLocalDefaultBranchChanged = "local_default_branch_changed";
inline constexpr std::string_view kLocalMainLaneRevisionMismatch =
    "local_main_lane_revision_mismatch";
// Raised.
inline constexpr std::string_view kLocalIntegrationTransientPathUnsafe =
    "local_integration_transient_path_unsafe";
inline constexpr std::string_view kLocalRollbackDefaultUnavailable =
    "local_rollback_default_unavailable";
// A compare-and-swap moves a value only while it still equals the expected one. If A is expected
// and the branch holds B, it stays at B, so a rollback does not throw away a commit that someone
// else put there.
inline constexpr std::string_view kLocalRollbackCompareAndSwapFailed =
    "local_rollback_compare_and_swap_failed";
// The rollback codes repeat the ideas of the forward codes, such as a changed default and a main
// lane mismatch, under the prefix "local_rollback_". The prefix tells which direction was under
// way when the failure arose.
inline constexpr std::string_view kLocalRollbackDefaultChanged = "local_rollback_default_changed";
inline constexpr std::string_view kLocalRollbackMainLaneMismatch =
    "local_rollback_main_lane_mismatch";

// ---- Managed main publication and the attached-default reconciliation -----------------------
inline constexpr std::string_view kMainPublicationReconciliationFailed =
    "main_publication_reconciliation_failed";
// The conflict has a code of its own beside the general reconciliation failure, so that contents
// which need a decision can be told from a step that merely broke down.
inline constexpr std::string_view kMainPublicationConflict = "main_publication_conflict";
inline constexpr std::string_view kMainPublishRevisionUnavailable =
    "main_publish_revision_unavailable";
// Push and verification must stay distinct. After a failed verification the remote may already
// hold the pushed commit, so that code is no proof that nothing was sent.
inline constexpr std::string_view kMainPublishPushFailed = "main_publish_push_failed";
inline constexpr std::string_view kMainPublishVerificationFailed =
    "main_publish_verification_failed";
// Raised.
inline constexpr std::string_view kAttachedSourceLaneRequired = "attached_source_lane_required";
// Two pairs follow with the same endings, one for the attached default and one for the publication
// default. Choose by prefix as well as ending, or the message blames the wrong repository.
inline constexpr std::string_view kAttachedDefaultFetchFailed = "attached_default_fetch_failed";
inline constexpr std::string_view kAttachedDefaultUnavailable = "attached_default_unavailable";
inline constexpr std::string_view kPublicationDefaultFetchFailed =
    "publication_default_fetch_failed";
inline constexpr std::string_view kPublicationDefaultUnavailable =
    "publication_default_unavailable";

// ---- The user's own checkout: synchronisation and recovery (raised) -------------------------
inline constexpr std::string_view kAttachedMainSyncPending = "attached_main_sync_pending";
// In git, two branches have diverged when neither tip is an ancestor of the other, so no
// fast-forward can join them. That sets this code apart from the pending one above and the changed
// one below, which are raised too.
inline constexpr std::string_view kAttachedMainDiverged = "attached_main_diverged";
inline constexpr std::string_view kAttachedMainSyncChanged = "attached_main_sync_changed";
inline constexpr std::string_view kInvalidAttachedRecoveryJournal =
    "invalid_attached_recovery_journal";

// ---- Ticket and source lanes ----------------------------------------------------------------
// Raised.
inline constexpr std::string_view kTicketLaneRequired = "ticket_lane_required";
// Raised.
inline constexpr std::string_view kSourceLaneRequired = "source_lane_required";
// The 17 returned codes from here to the end of this group each have a partner in
// kSourceLaneWording. A new code that names the ticket lane or branch needs a source constant and
// a table row as well, or a source-lane caller gets ticket wording.
inline constexpr std::string_view kTicketLaneDirectoryMaterializationFailed =
    "ticket_lane_directory_materialization_failed";
inline constexpr std::string_view kTicketLaneProbeFailed = "ticket_lane_probe_failed";
// Lane and branch are probed apart because git keeps them apart: a branch can exist with no
// worktree, and removing a worktree does not delete its branch.
inline constexpr std::string_view kTicketBranchProbeFailed = "ticket_branch_probe_failed";
// The remote branch has one code for finding out whether it exists and another for reading its
// revision. The first failure leaves its existence unknown, so it must not be taken to mean that
// the branch is absent.
inline constexpr std::string_view kTicketRemoteBranchProbeFailed =
    "ticket_remote_branch_probe_failed";
inline constexpr std::string_view kTicketRemoteBranchRevisionFailed =
    "ticket_remote_branch_revision_failed";
inline constexpr std::string_view kTicketLaneCreationFailed = "ticket_lane_creation_failed";
inline constexpr std::string_view kTicketLaneRepositoryMismatch = "ticket_lane_repository_mismatch";
inline constexpr std::string_view kTicketLaneBranchMismatch = "ticket_lane_branch_mismatch";
inline constexpr std::string_view kTicketLaneRevisionFailed = "ticket_lane_revision_failed";
inline constexpr std::string_view kTicketLocalBranchRevisionFailed =
    "ticket_local_branch_revision_failed";
// This says that the ancestry question itself failed. Divergence, the next code, is an answer to
// that question, and a caller must not report one as the other.
inline constexpr std::string_view kTicketBranchAncestryCheckFailed =
    "ticket_branch_ancestry_check_failed";
inline constexpr std::string_view kTicketBranchDivergedFromRemoteCheckpoint =
    "ticket_branch_diverged_from_remote_checkpoint";
// Tracked changes and untracked paths have a code each because git's comparison with HEAD does not
// list untracked files. A full picture of the lane needs both, and the code tells which half is
// lacking.
inline constexpr std::string_view kTicketLaneTrackedChangesUnavailable =
    "ticket_lane_tracked_changes_unavailable";
inline constexpr std::string_view kTicketLaneUntrackedPathsUnavailable =
    "ticket_lane_untracked_paths_unavailable";
inline constexpr std::string_view kTicketLaneHasUncheckpointedLocalChanges =
    "ticket_lane_has_uncheckpointed_local_changes";
// A fast-forward moves a branch only to a descendant of its present commit. With history A, B, C
// it can go from A to C, but not from C to a D that was made on B.
inline constexpr std::string_view kTicketLaneFastForwardFailed = "ticket_lane_fast_forward_failed";
inline constexpr std::string_view kTicketLaneInspectionUnavailable =
    "ticket_lane_inspection_unavailable";

// ---- Lane checkpoints -----------------------------------------------------------------------
// Raised.
inline constexpr std::string_view kCheckpointTicketLaneRequired = "checkpoint_ticket_lane_required";
// Raised.
inline constexpr std::string_view kCheckpointSourceLaneRequired = "checkpoint_source_lane_required";
// Raised.
inline constexpr std::string_view kCheckpointHostIdentityInvalid =
    "checkpoint_host_identity_invalid";
// This code and the two mismatches below name the ticket lane in the middle of their text, and are
// the only returned checkpoint codes with a source partner. The two raised "required" codes above
// are not in the wording table.
inline constexpr std::string_view kCheckpointTicketLaneUnavailable =
    "checkpoint_ticket_lane_unavailable";
inline constexpr std::string_view kCheckpointTicketLaneRepositoryMismatch =
    "checkpoint_ticket_lane_repository_mismatch";
inline constexpr std::string_view kCheckpointTicketLaneBranchMismatch =
    "checkpoint_ticket_lane_branch_mismatch";
// From here on the checkpoint codes do not say which kind of lane they concern, so one text serves
// both and the table needs no row. Putting "ticket" into one of them would break that.
inline constexpr std::string_view kCheckpointBaseIsNotAncestor = "checkpoint_base_is_not_ancestor";
inline constexpr std::string_view kCheckpointTrackedPathsReadFailed =
    "checkpoint_tracked_paths_read_failed";
// Tracked, untracked, unmerged and staged paths each have their own read failure. In all four the
// list is unknown, which is not the same as empty: an empty list would wrongly look like nothing
// to do.
inline constexpr std::string_view kCheckpointUntrackedPathsReadFailed =
    "checkpoint_untracked_paths_read_failed";
inline constexpr std::string_view kCheckpointScopeChanged = "checkpoint_scope_changed";
inline constexpr std::string_view kCheckpointUnmergedPathsReadFailed =
    "checkpoint_unmerged_paths_read_failed";
// Unmerged paths are those for which git's index holds several versions after a conflict. This
// code is for finding some; the one above is for failing to look.
inline constexpr std::string_view kCheckpointUnresolvedConflicts =
    "checkpoint_unresolved_conflicts";
inline constexpr std::string_view kCheckpointStageFailed = "checkpoint_stage_failed";
inline constexpr std::string_view kCheckpointStagedPathsReadFailed =
    "checkpoint_staged_paths_read_failed";
// Scope appears twice in this group: "checkpoint_scope_changed" speaks of the scope itself and
// this code of what was staged. The staged set is what a commit records, so it deserves a check of
// its own.
inline constexpr std::string_view kCheckpointStagedScopeMismatch =
    "checkpoint_staged_scope_mismatch";
// Invalid and failed differ by one word and are easy to swap. The first judges the staged diff,
// the second reports that working on it failed.
inline constexpr std::string_view kCheckpointStagedDiffInvalid = "checkpoint_staged_diff_invalid";
inline constexpr std::string_view kCheckpointStagedDiffFailed = "checkpoint_staged_diff_failed";
inline constexpr std::string_view kCheckpointCommitFailed = "checkpoint_commit_failed";
inline constexpr std::string_view kCheckpointLaneNotClean = "checkpoint_lane_not_clean";
inline constexpr std::string_view kCheckpointRevisionFailed = "checkpoint_revision_failed";
inline constexpr std::string_view kCheckpointCandidatePathsFailed =
    "checkpoint_candidate_paths_failed";
// A commit is local until it is pushed, so the commit, revision and push codes let a caller see
// whether the work may already be stored in the lane although the remote lacks it.
inline constexpr std::string_view kCheckpointPushFailed = "checkpoint_push_failed";

// ---- Ticket branch reconciliation and lane retirement ---------------------------------------
inline constexpr std::string_view kTicketReconciliationLaneUnavailable =
    "ticket_reconciliation_lane_unavailable";
// None of the "ticket_reconciliation_" codes has a row in kSourceLaneWording. A lookup there finds
// nothing, and the code has to be passed on as it stands.
inline constexpr std::string_view kTicketReconciliationRepositoryMismatch =
    "ticket_reconciliation_repository_mismatch";
inline constexpr std::string_view kTicketReconciliationBranchMismatch =
    "ticket_reconciliation_branch_mismatch";
inline constexpr std::string_view kTicketReconciliationRevisionUnavailable =
    "ticket_reconciliation_revision_unavailable";
inline constexpr std::string_view kTicketReconciliationConflictsUnavailable =
    "ticket_reconciliation_conflicts_unavailable";
inline constexpr std::string_view kTicketReconciliationCheckpointRequired =
    "ticket_reconciliation_checkpoint_required";
// Three codes in this group touch unfinished work: checkpoint required, lane dirty and, further
// down, not clean. They are distinct texts, so a caller that means all three has to list them.
inline constexpr std::string_view kTicketReconciliationLaneDirty =
    "ticket_reconciliation_lane_dirty";
inline constexpr std::string_view kTicketReconciliationAncestryFailed =
    "ticket_reconciliation_ancestry_failed";
inline constexpr std::string_view kTicketReconciliationMergeFailed =
    "ticket_reconciliation_merge_failed";
inline constexpr std::string_view kTicketReconciliationNotClean = "ticket_reconciliation_not_clean";
// These codes also begin with "ticket_lane_", the prefix of the preparation codes above. A prefix
// test meant for preparation would catch retirement too, and replacing "ticket" with "source"
// would make codes that are not defined here.
inline constexpr std::string_view kTicketLaneRetirementProbeFailed =
    "ticket_lane_retirement_probe_failed";
inline constexpr std::string_view kTicketLaneRetirementRepositoryMismatch =
    "ticket_lane_retirement_repository_mismatch";
inline constexpr std::string_view kTicketLaneRetirementBranchMismatch =
    "ticket_lane_retirement_branch_mismatch";
inline constexpr std::string_view kTicketLaneRetirementStatusFailed =
    "ticket_lane_retirement_status_failed";
inline constexpr std::string_view kTicketLaneRetirementDirty = "ticket_lane_retirement_dirty";
inline constexpr std::string_view kTicketLaneRetirementRevisionFailed =
    "ticket_lane_retirement_revision_failed";
inline constexpr std::string_view kTicketLaneRetirementRevisionMismatch =
    "ticket_lane_retirement_revision_mismatch";
// Worktree and branch fail apart because they are removed apart. Git will not delete a branch
// through its branch command while a worktree has it checked out, so the lane's folder can be gone
// while the branch is still there.
inline constexpr std::string_view kTicketLaneRetirementWorktreeFailed =
    "ticket_lane_retirement_worktree_failed";
inline constexpr std::string_view kTicketLaneRetirementBranchProbeFailed =
    "ticket_lane_retirement_branch_probe_failed";
inline constexpr std::string_view kTicketLaneRetirementBranchRevisionFailed =
    "ticket_lane_retirement_branch_revision_failed";
// This code and the last one of the group say "ticket_branch_retirement_", not
// "ticket_lane_retirement_". The lane has a revision mismatch of its own above, and a filter on
// the lane prefix misses these two.
inline constexpr std::string_view kTicketBranchRetirementRevisionMismatch =
    "ticket_branch_retirement_revision_mismatch";
inline constexpr std::string_view kTicketBranchRetirementFailed = "ticket_branch_retirement_failed";

// ---- Main Chat lanes ------------------------------------------------------------------------
// Raised.
inline constexpr std::string_view kMainChatLaneRepositoryOwnerMismatch =
    "main_chat_lane_repository_owner_mismatch";
// Only the owner mismatch above and the two pull request codes at the end of this group are marked
// raised. The long run between them is returned in a result.
inline constexpr std::string_view kMainChatCheckpointStateChanged =
    "main_chat_checkpoint_state_changed";
inline constexpr std::string_view kMainChatNextGenerationInvalid =
    "main_chat_next_generation_invalid";
// Realign and discard each have a missing-state and a generation-mismatch code. They are not
// interchangeable: the word in the middle tells which of the two operations stopped.
inline constexpr std::string_view kMainChatRealignStateMissing = "main_chat_realign_state_missing";
inline constexpr std::string_view kMainChatRealignGenerationMismatch =
    "main_chat_realign_generation_mismatch";
inline constexpr std::string_view kMainChatVerifiedDefaultRevisionMismatch =
    "main_chat_verified_default_revision_mismatch";
// "main_chat_main_lane_" is about the main lane, and "main_chat_realign_lane_" about the lane
// being realigned. Both have a code for local changes, so the prefix decides which folder a
// message should point to.
inline constexpr std::string_view kMainChatMainLaneNotVerified = "main_chat_main_lane_not_verified";
inline constexpr std::string_view kMainChatMainLaneDirty = "main_chat_main_lane_dirty";
inline constexpr std::string_view kMainChatRealignLaneNotClean = "main_chat_realign_lane_not_clean";
inline constexpr std::string_view kMainChatRealignRepositoryMismatch =
    "main_chat_realign_repository_mismatch";
inline constexpr std::string_view kMainChatRealignHeadChanged = "main_chat_realign_head_changed";
// A failed probe leaves it open whether the next branch exists. The code for a branch that is not
// at a clean base is a separate finding and presumes that the branch was there to look at.
inline constexpr std::string_view kMainChatNextBranchProbeFailed =
    "main_chat_next_branch_probe_failed";
inline constexpr std::string_view kMainChatGenerationCreationFailed =
    "main_chat_generation_creation_failed";
inline constexpr std::string_view kMainChatNextBranchNotCleanBase =
    "main_chat_next_branch_not_clean_base";
inline constexpr std::string_view kMainChatGenerationSwitchFailed =
    "main_chat_generation_switch_failed";
inline constexpr std::string_view kMainChatRealignBranchMismatch =
    "main_chat_realign_branch_mismatch";
inline constexpr std::string_view kMainChatRealignVerificationFailed =
    "main_chat_realign_verification_failed";
inline constexpr std::string_view kMainChatDiscardStateMissing = "main_chat_discard_state_missing";
inline constexpr std::string_view kMainChatDiscardGenerationMismatch =
    "main_chat_discard_generation_mismatch";
// The merge has three codes, for probing it, for its identity and for aborting it. Aborting a
// merge throws away its state, so a mismatch in identity has to be told apart from an abort that
// was tried and failed.
inline constexpr std::string_view kMainChatDiscardMergeProbeFailed =
    "main_chat_discard_merge_probe_failed";
inline constexpr std::string_view kMainChatDiscardMergeIdentityMismatch =
    "main_chat_discard_merge_identity_mismatch";
inline constexpr std::string_view kMainChatDiscardMergeAbortFailed =
    "main_chat_discard_merge_abort_failed";
// A refusal and not a breakdown: repeating the call with the same branch cannot turn out
// otherwise, unlike the probe failure below, which may pass on a second try.
inline constexpr std::string_view kMainChatDiscardDefaultBranchForbidden =
    "main_chat_discard_default_branch_forbidden";
inline constexpr std::string_view kMainChatDiscardBranchProbeFailed =
    "main_chat_discard_branch_probe_failed";
inline constexpr std::string_view kMainChatDiscardBranchRevisionMismatch =
    "main_chat_discard_branch_revision_mismatch";
inline constexpr std::string_view kMainChatDiscardBranchRetirementFailed =
    "main_chat_discard_branch_retirement_failed";
inline constexpr std::string_view kMainChatCloudLocalGenerationMismatch =
    "main_chat_cloud_local_generation_mismatch";
inline constexpr std::string_view kMainChatLaneRecoveryUnavailable =
    "main_chat_lane_recovery_unavailable";
// Ancestry has a direction. This code speaks of a cloud head that the local lane does not contain,
// and the next one of a local state and head that have diverged.
inline constexpr std::string_view kMainChatCloudHeadNotInLocalLane =
    "main_chat_cloud_head_not_in_local_lane";
inline constexpr std::string_view kMainChatLocalStateHeadDiverged =
    "main_chat_local_state_head_diverged";
inline constexpr std::string_view kMainChatCheckpointIdentityMismatch =
    "main_chat_checkpoint_identity_mismatch";
// Raised.
inline constexpr std::string_view kMainChatPullRequestHeadMismatch =
    "main_chat_pull_request_head_mismatch";
// Raised.
inline constexpr std::string_view kMainChatPullRequestStateChanged =
    "main_chat_pull_request_state_changed";

// ---- The same failures through the source-lane entries -----------------------------------------
inline constexpr std::string_view kSourceLaneDirectoryMaterializationFailed =
    "source_lane_directory_materialization_failed";
// The source wording swaps only the word "ticket" for "source" and leaves the rest alone:
// "ticket_lane_probe_failed" becomes "source_lane_probe_failed". Each constant in this group is
// the second half of exactly one row in the table below.
inline constexpr std::string_view kSourceLaneProbeFailed = "source_lane_probe_failed";
inline constexpr std::string_view kSourceBranchProbeFailed = "source_branch_probe_failed";
inline constexpr std::string_view kSourceRemoteBranchProbeFailed =
    "source_remote_branch_probe_failed";
inline constexpr std::string_view kSourceRemoteBranchRevisionFailed =
    "source_remote_branch_revision_failed";
inline constexpr std::string_view kSourceLaneCreationFailed = "source_lane_creation_failed";
inline constexpr std::string_view kSourceLaneRepositoryMismatch = "source_lane_repository_mismatch";
inline constexpr std::string_view kSourceLaneBranchMismatch = "source_lane_branch_mismatch";
inline constexpr std::string_view kSourceLaneRevisionFailed = "source_lane_revision_failed";
inline constexpr std::string_view kSourceLocalBranchRevisionFailed =
    "source_local_branch_revision_failed";
inline constexpr std::string_view kSourceBranchAncestryCheckFailed =
    "source_branch_ancestry_check_failed";
inline constexpr std::string_view kSourceBranchDivergedFromRemoteCheckpoint =
    "source_branch_diverged_from_remote_checkpoint";
inline constexpr std::string_view kSourceLaneTrackedChangesUnavailable =
    "source_lane_tracked_changes_unavailable";
inline constexpr std::string_view kSourceLaneUntrackedPathsUnavailable =
    "source_lane_untracked_paths_unavailable";
inline constexpr std::string_view kSourceLaneHasUncheckpointedLocalChanges =
    "source_lane_has_uncheckpointed_local_changes";
inline constexpr std::string_view kSourceLaneFastForwardFailed = "source_lane_fast_forward_failed";
inline constexpr std::string_view kSourceLaneInspectionUnavailable =
    "source_lane_inspection_unavailable";
// In these last three the swapped word is not at the front: "checkpoint_ticket_lane_unavailable"
// becomes "checkpoint_source_lane_unavailable". That is why whole codes are paired in the table
// and no prefix is exchanged.
inline constexpr std::string_view kCheckpointSourceLaneUnavailable =
    "checkpoint_source_lane_unavailable";
inline constexpr std::string_view kCheckpointSourceLaneRepositoryMismatch =
    "checkpoint_source_lane_repository_mismatch";
inline constexpr std::string_view kCheckpointSourceLaneBranchMismatch =
    "checkpoint_source_lane_branch_mismatch";

// Each code that source-lane preparation, inspection and checkpoints return, with its
// source-lane wording. Codes not listed here read the same for both kinds of lane.
inline constexpr std::pair<std::string_view, std::string_view> kSourceLaneWording[] = {
    {kTicketLaneDirectoryMaterializationFailed, kSourceLaneDirectoryMaterializationFailed},
    {kTicketLaneProbeFailed, kSourceLaneProbeFailed},
    {kTicketBranchProbeFailed, kSourceBranchProbeFailed},
    {kTicketRemoteBranchProbeFailed, kSourceRemoteBranchProbeFailed},
    {kTicketRemoteBranchRevisionFailed, kSourceRemoteBranchRevisionFailed},
    {kTicketLaneCreationFailed, kSourceLaneCreationFailed},
    {kTicketLaneRepositoryMismatch, kSourceLaneRepositoryMismatch},
    {kTicketLaneBranchMismatch, kSourceLaneBranchMismatch},
    {kTicketLaneRevisionFailed, kSourceLaneRevisionFailed},
    {kTicketLocalBranchRevisionFailed, kSourceLocalBranchRevisionFailed},
    {kTicketBranchAncestryCheckFailed, kSourceBranchAncestryCheckFailed},
    {kTicketBranchDivergedFromRemoteCheckpoint, kSourceBranchDivergedFromRemoteCheckpoint},
    {kTicketLaneTrackedChangesUnavailable, kSourceLaneTrackedChangesUnavailable},
    {kTicketLaneUntrackedPathsUnavailable, kSourceLaneUntrackedPathsUnavailable},
    {kTicketLaneHasUncheckpointedLocalChanges, kSourceLaneHasUncheckpointedLocalChanges},
    {kTicketLaneFastForwardFailed, kSourceLaneFastForwardFailed},
    {kTicketLaneInspectionUnavailable, kSourceLaneInspectionUnavailable},
    {kCheckpointTicketLaneUnavailable, kCheckpointSourceLaneUnavailable},
    {kCheckpointTicketLaneRepositoryMismatch, kCheckpointSourceLaneRepositoryMismatch},
    {kCheckpointTicketLaneBranchMismatch, kCheckpointSourceLaneBranchMismatch},
};

// ---- Reading git's own reports -------------------------------------------------------------------
// Raised.
inline constexpr std::string_view kInvalidGitOutput = "invalid_git_output";

}  // namespace trevix::lane_failure

namespace trevix::lane_step {

// The checks a verifying lane operation passed, reported in its result's validation step keys.
inline constexpr std::string_view kCandidateRevision = "candidate_revision";
// A step key names a check that passed, while "candidate_base_ancestry_failed" names the failure
// of one. The key's text is contained in the failure's text, so the two must be compared whole.
inline constexpr std::string_view kBaseAncestry = "base_ancestry";
inline constexpr std::string_view kDiffCheck = "diff_check";
inline constexpr std::string_view kCleanValidationLane = "clean_validation_lane";
inline constexpr std::string_view kThreeWayMerge = "three_way_merge";
// This is the complete beginning of the rollback key below. Under a prefix test a rollback would
// pass for the forward move.
inline constexpr std::string_view kManagedDefaultCompareAndSwap =
    "managed_default_compare_and_swap";
inline constexpr std::string_view kManagedDefaultCompareAndSwapRollback =
    "managed_default_compare_and_swap_rollback";
inline constexpr std::string_view kCleanMainLane = "clean_main_lane";
inline constexpr std::string_view kVerifiedDefaultRevision = "verified_default_revision";
// One word separates this from "clean_main_lane", and neither text contains the other. Reporting
// one says nothing about the other lane.
inline constexpr std::string_view kCleanMainChatLane = "clean_main_chat_lane";
inline constexpr std::string_view kRotatedDeliveryGeneration = "rotated_delivery_generation";
inline constexpr std::string_view kRetiredDiscardedGenerationBranch =
    "retired_discarded_generation_branch";
inline constexpr std::string_view kCloudGenerationIdentity = "cloud_generation_identity";
inline constexpr std::string_view kCloudHeadAncestry = "cloud_head_ancestry";
inline constexpr std::string_view kLocalHeadAncestry = "local_head_ancestry";
inline constexpr std::string_view kSourceLaneIdentity = "source_lane_identity";

}  // namespace trevix::lane_step
