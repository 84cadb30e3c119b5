/*
 * Converts the record of a pending integration between JSON and a struct, and answers whether its
 * required deliveries are proven and whether it belongs to a given workspace. A record comes in
 * through fromMap, is extended by copyWith into a new value, and leaves through toMap and encode.
 * Decoding checks the JSON types but not the meaning of the values, and the schema version is
 * written but not read here. Nothing is shared between records, and the methods leave the record
 * they are called on unchanged.
 */
#include "agents/runs/foundation_pending_local_integration.h"

#include "base/error.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Accepts exactly 64 lowercase hexadecimal characters; uppercase letters, a prefix or another
// length fail.
bool pendingReceiptDigestValid(const Value& digest) {
  if (!digest.is_string()) return false;
  const std::string& text = digest.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing key or a value of another type is a mismatch, not an error, so such a receipt simply
// does not count.
bool pendingReceiptText(const Value& receipt, const char* key, const std::string& expected) {
  const auto found = receipt.find(key);
  return found != receipt.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// The map is taken by value, so removing the key leaves the caller's copy whole. Two descriptors
// that differ only in that key give the same text.
std::string descriptorWorkspaceText(Value map) {
  if (map.is_object()) map.erase("temporaryRootDirectory");
  return map.dump();
}

}  // namespace

// An empty array passes, as it has no element to fail the test, and stays distinct from an absent
// list.
std::optional<Value> FoundationPendingLocalIntegration::mapList(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array() ||
      !std::all_of(value->begin(), value->end(), [](const Value& e) { return e.is_object(); })) {
    throw Error("format_error", "The local delivery recovery data is invalid.");
  }
  return *value;
}

FoundationPendingLocalIntegration FoundationPendingLocalIntegration::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("pendingLocalIntegration"));
  // A missing key becomes a null pointer, which mapList treats like a JSON null. The pointer leads
  // into `map` and is valid only as long as that lives.
  const auto entry = [&map](const char* key) -> const Value* {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
  };
  // A missing or null context stays absent; one of another JSON type is refused before its own
  // decoder sees it.
  std::optional<RivuCompletedTicketLaneCleanupContext> cleanup;
  if (const Value* context = entry("completionCleanupContext"); context && !context->is_null()) {
    if (!context->is_object()) {
      throw Error("format_error", "The local integration cleanup context is invalid.");
    }
    cleanup = RivuCompletedTicketLaneCleanupContext::fromMap(*context);
  }
  // Designated initializers must follow the struct's declaration order. A new field has to be
  // added both here and in toMap, or the next rewrite of the file loses it.
  return FoundationPendingLocalIntegration{
      .requiredDeliveryActionIds = r.optionalTextList("requiredDeliveryActionIds"),
      .configuredDeliveryActions = mapList(entry("configuredDeliveryActions")),
      .deliveryReceipts = mapList(entry("deliveryReceipts")),
      .deliveryPaths = r.optionalTextList("deliveryPaths"),
      .deliveryCapabilities = r.optionalTextList("deliveryCapabilities"),
      .deliveryCompletedRevision = r.optionalText("deliveryCompletedRevision"),
      .deliveryExecutedRevision = r.optionalText("deliveryExecutedRevision"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .repositoryId = r.text("repositoryId"),
      .runId = r.text("runId"),
      .ticketId = r.text("ticketId"),
      .hostId = r.text("hostId"),
      .authorizationId = r.text("authorizationId"),
      .authorizationFence = r.optionalNumber("authorizationFence"),
      .validationId = r.text("validationId"),
      .validationDigest = r.text("validationDigest"),
      .validatedAtIso8601 = r.text("validatedAtIso8601"),
      .checkpointId = r.text("checkpointId"),
      .candidateRevision = r.text("candidateRevision"),
      .candidateBaseRevision = r.text("candidateBaseRevision"),
      .currentDefaultBranchRevision = r.text("currentDefaultBranchRevision"),
      .defaultBranch = r.text("defaultBranch"),
      .commitMessage = r.text("commitMessage"),
      .commitTimestampIso8601 = r.text("commitTimestampIso8601"),
      .recordIdempotencyKey = r.text("recordIdempotencyKey"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .integratedRevision = r.optionalText("integratedRevision"),
      .completionCleanupContext = std::move(cleanup),
      .validationStepKeys = r.textList("validationStepKeys"),
  };
}

// An absent optional leaves no key at all, not a null. The store relies on this when it asks
// whether an existing record contains a key that a rewrite may add.
Value FoundationPendingLocalIntegration::toMap() const {
  FieldWriter w(31);
  w.textListIfPresent("requiredDeliveryActionIds", requiredDeliveryActionIds);
  if (configuredDeliveryActions) w.value("configuredDeliveryActions", *configuredDeliveryActions);
  if (deliveryReceipts) w.value("deliveryReceipts", *deliveryReceipts);
  w.textListIfPresent("deliveryPaths", deliveryPaths)
      .textListIfPresent("deliveryCapabilities", deliveryCapabilities)
      .textIfPresent("deliveryCompletedRevision", deliveryCompletedRevision)
      .textIfPresent("deliveryExecutedRevision", deliveryExecutedRevision)
      .integer("schemaVersion", kSchemaVersion)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryId", repositoryId)
      .text("runId", runId)
      .text("ticketId", ticketId)
      .text("hostId", hostId)
      .text("authorizationId", authorizationId)
      .integerIfPresent("authorizationFence", authorizationFence)
      .text("validationId", validationId)
      .text("validationDigest", validationDigest)
      .text("validatedAtIso8601", validatedAtIso8601)
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .text("candidateBaseRevision", candidateBaseRevision)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("defaultBranch", defaultBranch)
      .text("commitMessage", commitMessage)
      .text("commitTimestampIso8601", commitTimestampIso8601)
      .text("recordIdempotencyKey", recordIdempotencyKey)
      .text("createdAtIso8601", createdAtIso8601)
      .textIfPresent("integratedRevision", integratedRevision);
  if (completionCleanupContext) {
    w.value("completionCleanupContext", completionCleanupContext->toMap());
  }
  w.textList("validationStepKeys", validationStepKeys);
  return w.take();
}

std::string FoundationPendingLocalIntegration::encode() const {
  return toMap().dump(2);
}

// The first two arguments always replace the old values, so the caller must pass the complete list
// of step keys. The other three keep the old value when absent and so cannot be cleared this way.
FoundationPendingLocalIntegration FoundationPendingLocalIntegration::copyWith(
    std::string nextIntegratedRevision, std::vector<std::string> nextValidationStepKeys,
    std::optional<std::string> nextDeliveryCompletedRevision,
    std::optional<std::string> nextDeliveryExecutedRevision,
    std::optional<Value> nextDeliveryReceipts) const {
  FoundationPendingLocalIntegration next = *this;
  next.integratedRevision = std::move(nextIntegratedRevision);
  next.validationStepKeys = std::move(nextValidationStepKeys);
  if (nextDeliveryCompletedRevision) {
    next.deliveryCompletedRevision = std::move(nextDeliveryCompletedRevision);
  }
  if (nextDeliveryExecutedRevision) {
    next.deliveryExecutedRevision = std::move(nextDeliveryExecutedRevision);
  }
  if (nextDeliveryReceipts) next.deliveryReceipts = std::move(nextDeliveryReceipts);
  return next;
}

// An absent or empty list of required actions passes. Otherwise each id needs one receipt that
// meets all the conditions by itself. With a and b required, a receipt for a at `revision` and one
// for b at another revision give false.
bool FoundationPendingLocalIntegration::hasVerifiedRequiredDeliveries(
    const std::string& revision) const {
  if (!requiredDeliveryActionIds) return true;
  // Missing receipts are read as an empty array, so one required id is enough to make the answer
  // false.
  const Value receipts = deliveryReceipts.value_or(Value::array());
  return std::all_of(
      requiredDeliveryActionIds->begin(), requiredDeliveryActionIds->end(),
      [&](const std::string& id) {
        return std::any_of(receipts.begin(), receipts.end(), [&](const Value& receipt) {
          const auto verified = receipt.find("verified");
          const auto digest = receipt.find("manifestActionDigest");
          // The tests against end() must stay ahead of the dereferences. The digest is checked for
          // its form alone; the store's validation compares it with the catalog.
          return pendingReceiptText(receipt, "actionId", id) &&
                 pendingReceiptText(receipt, "runId", runId) &&
                 pendingReceiptText(receipt, "revision", revision) && verified != receipt.end() &&
                 verified->is_boolean() && verified->get<bool>() && digest != receipt.end() &&
                 pendingReceiptDigestValid(*digest);
        });
      });
}

// Without a valid cleanup context there is no workspace to compare, so the answer is no. Both
// sides go through the same conversion to text, so a difference in one remaining key is enough to
// refuse the match.
bool FoundationPendingLocalIntegration::matchesRecoveryWorkspace(
    const RivuRepositoryMaterializationDescriptor& descriptor) const {
  if (!completionCleanupContext || !completionCleanupContext->isValid()) return false;
  return descriptorWorkspaceText(completionCleanupContext->materializationDescriptor.toMap()) ==
         descriptorWorkspaceText(descriptor.toMap());
}

}  // namespace trevix
