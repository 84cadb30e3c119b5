/*
 * Turns the answer to a turn claim into a lease, an empty result or an exception. decodeOptional
 * first settles answers without available work, then reads the required fields in one guarded
 * block, then the body, lists and optional settings, and builds the lease last. Two readers over
 * the same map decide which kind of error a bad field gives. copyWith derives a changed lease and
 * leaves the original as it was.
 */
#include "gateway/core/rivu_project_conversation_turn_lease.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_organization_work_policy.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kIncomplete = "Trevix Rivu received an incomplete conversation record.";
constexpr std::string_view kRetiredFallback =
    "This accepted message no longer needs a provider turn.";
constexpr std::string_view kDeferredFallback =
    "This thread is waiting for its active turn or control.";

// Being noreturn, it lets the code after a failed check rely on that check, as the reading of
// messageBody does.
[[noreturn]] void incomplete() {
  throw RivuFoundationException(std::string(backend_code::kDataLoss),
                                std::string(RivuProjectConversationTurnLease::kClaimOperation),
                                std::string(kIncomplete));
}

// Text that is not blank after trimming; the untrimmed value is kept.
std::string nonBlankLeaseText(const FieldReader& r, std::string_view key) {
  // Trimming serves the test only: " a " is kept with its spaces, while "  " is refused. Through
  // the required reader, a refusal ends as "data-loss" in decodeOptional.
  const Value& value = r.value(key);
  if (!value.is_string() || text::isBlank(value.get_ref<const std::string&>())) {
    r.fail("a text that is not blank", key);
  }
  return value.get<std::string>();
}

// Only a boolean true counts. An absent key, a number or the text "true" reads as false, so an
// answer with such an "available" is handled as one without work.
bool answerFlag(const Value& answer, std::string_view key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The fallback text is used when the answer gives no reason. The whole answer travels along as an
// exception pointer, so a handler can look at more than the message.
[[noreturn]] void refuseWork(const Value& answer, std::string code, std::string_view fallback) {
  const auto reason = answer.find("reason");
  std::string message = reason != answer.end() && reason->is_string() ? reason->get<std::string>()
                                                                      : std::string(fallback);
  throw RivuFoundationException(std::move(code),
                                std::string(RivuProjectConversationTurnLease::kClaimOperation),
                                std::move(message), std::make_exception_ptr(answer));
}

// These four names have the same effect as a true "retired" flag. Any other name, or none, leaves
// the outcome to the "deferred" flag.
bool isRetiredDisposition(const Value& answer) {
  const auto disposition = answer.find("disposition");
  if (disposition == answer.end() || !disposition->is_string()) return false;
  const std::string& name = disposition->get_ref<const std::string&>();
  return name == "cleared" || name == "missing" || name == "finished" || name == "invalid-scope";
}

}  // namespace

std::optional<RivuProjectConversationTurnLease> RivuProjectConversationTurnLease::decodeOptional(
    const Value& answer) {
  if (!answer.is_object()) incomplete();
  if (!answerFlag(answer, "available")) {
    const FieldReader r(answer, ValuePath("claim"));
    // The result is dropped on purpose: the call checks that a reason, if given, is text before
    // any branch relies on it.
    r.optionalText("reason");
    // Retired is tested before deferred, so an answer that carries both makes the host drop the
    // work instead of trying again.
    if (answerFlag(answer, "retired") || isRetiredDisposition(answer)) {
      refuseWork(answer, "conversation-work-retired", kRetiredFallback);
    }
    if (answerFlag(answer, "deferred")) {
      refuseWork(answer, "conversation-work-deferred", kDeferredFallback);
    }
    return std::nullopt;
  }

  const ValuePath path("projectConversationTurnLease");
  const FieldReader r(answer, path);
  // The lease's required values: a miss is a lost record ("data-loss"); the optional ones go
  // through the record reader, whose wrong kinds are type errors.
  const FieldReader required(answer, path, contract::kAnswerReading);
  // Holds the required values outside the try block, so that the lease can be built after it,
  // where errors are no longer converted.
  struct Required {
    std::string organizationId, projectId, pathInRepository, conversationId, messageId, provider,
        workTier, reasoningLevel, hostId, sessionId, leaseToken;
    std::int64_t fence = 0;
    Instant expiresAt{};
  } a;
  // Only the required fields are read in here. Moving an optional field or a list inside could
  // turn its own decoding error into "data-loss". The initializers run in order, so the first bad
  // field ends the reading. The expiry is not compared with the clock: a lease whose time has
  // passed still decodes.
  try {
    a = Required{.organizationId = nonBlankLeaseText(required, "organizationId"),
                 .projectId = nonBlankLeaseText(required, "projectId"),
                 .pathInRepository = nonBlankLeaseText(required, "pathInRepository"),
                 .conversationId = nonBlankLeaseText(required, "conversationId"),
                 .messageId = nonBlankLeaseText(required, "messageId"),
                 .provider = nonBlankLeaseText(required, "provider"),
                 .workTier = nonBlankLeaseText(required, "workTier"),
                 .reasoningLevel = nonBlankLeaseText(required, "reasoningLevel"),
                 .hostId = nonBlankLeaseText(required, "hostId"),
                 .sessionId = nonBlankLeaseText(required, "sessionId"),
                 .leaseToken = nonBlankLeaseText(required, "leaseToken"),
                 .fence = contract::positiveCountField(required, "fence"),
                 .expiresAt = contract::instantField(required, "leaseExpiresAtIso8601")};
  } catch (const FieldReadError&) {
    incomplete();
  }
  // Decoded ahead of the body, because whether a blank body is allowed depends on this list.
  std::vector<RivuAttachment> attachments =
      r.tolerantRecordList<RivuAttachment>("messageAttachments");
  const Value& body = r.value("messageBody");
  if (!body.is_string()) incomplete();
  // A blank message with one decoded attachment is a valid turn; with none there is nothing to
  // answer.
  if (text::isBlank(body.get_ref<const std::string&>()) && attachments.empty()) incomplete();
  std::vector<RivuProjectConversationMessage> history =
      r.recordList<RivuProjectConversationMessage>("history");
  std::vector<RivuProjectConversationTicketContext> ticketContexts =
      r.recordList<RivuProjectConversationTicketContext>("ticketContexts");
  // The policy may stand under either of two keys. It and the lane are shared pointers to const,
  // so copies of a lease share them.
  std::shared_ptr<const RivuOrganizationWorkPolicy> workPolicy =
      r.nested<RivuOrganizationWorkPolicy>({"workPolicy", "organizationWorkPolicy"});
  std::shared_ptr<const RivuMainChatLane> mainChatLane = r.nested<RivuMainChatLane>("mainChatLane");

  // The strings of a are moved out, so it must not be read after this. attachmentPaths starts
  // absent and can be set later through copyWith.
  return RivuProjectConversationTurnLease{
      .organizationId = std::move(a.organizationId),
      .projectId = std::move(a.projectId),
      .repositoryId = r.text("repositoryId"),
      .pathInRepository = std::move(a.pathInRepository),
      .conversationId = std::move(a.conversationId),
      .messageId = std::move(a.messageId),
      .messageBody = body.get<std::string>(),
      .provider = std::move(a.provider),
      .workTier = std::move(a.workTier),
      .reasoningLevel = std::move(a.reasoningLevel),
      .serviceTier = r.optionalText("serviceTier"),
      .hostId = std::move(a.hostId),
      .sessionId = std::move(a.sessionId),
      .leaseToken = std::move(a.leaseToken),
      .fence = a.fence,
      .expiresAt = a.expiresAt,
      .sessionBoundLease = r.flag("sessionBoundLease"),
      .conversationScopedLease = r.flag("conversationScopedLease"),
      .history = std::move(history),
      .lastHandoffSummary = r.optionalText("lastHandoffSummary"),
      .workPolicy = std::move(workPolicy),
      .mainChatLane = std::move(mainChatLane),
      .ticketContexts = std::move(ticketContexts),
      .attachments = std::move(attachments),
      .attachmentPaths = std::nullopt,
      .targetTicketId = r.optionalText("targetTicketId"),
      .targetSketchId = r.optionalText("targetSketchId"),
      .executionSequence = r.optionalNumber("executionSequence"),
      .messageConversationSequence = r.optionalNumber("messageConversationSequence"),
      .messageCreatedAtIso8601 = r.optionalText("messageCreatedAtIso8601"),
      .conversationGeneration = r.optionalNumber("conversationGeneration"),
  };
}

// The token, fence, host and session cannot be changed here, so the copy stands for the same
// claim. Since absent means keep, an optional field can be replaced but not cleared.
RivuProjectConversationTurnLease RivuProjectConversationTurnLease::copyWith(
    RivuProjectConversationTurnLeaseChanges changes) const {
  RivuProjectConversationTurnLease copy = *this;
  if (changes.attachmentPaths) copy.attachmentPaths = std::move(changes.attachmentPaths);
  // A present but empty vector does replace the history, which is how it can be emptied.
  if (changes.history) copy.history = std::move(*changes.history);
  if (changes.messageConversationSequence) {
    copy.messageConversationSequence = changes.messageConversationSequence;
  }
  if (changes.messageCreatedAtIso8601) {
    copy.messageCreatedAtIso8601 = std::move(changes.messageCreatedAtIso8601);
  }
  if (changes.ticketContexts) copy.ticketContexts = std::move(*changes.ticketContexts);
  return copy;
}

}  // namespace trevix
