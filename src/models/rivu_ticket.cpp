/*
 * Maps tickets to and from their stored form and normalises the loosely written values they carry.
 * Reading keeps the worker model and effort as found; they are reduced to a fixed tier and effort
 * when toMap writes them or a resolved accessor asks. Status text is made into an enumerator on
 * reading, and that status then drives the lifecycle grouping and the delete check. The resolve
 * functions accept any text and end in a default instead of failing.
 */
#include "models/rivu_ticket.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <charconv>

namespace trevix {

namespace {

// The underscore is not listed, so the effort resolver copies it through unchanged.
bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-';
}

// Lets toMap treat blank text like absent text, so an excerpt of spaces leaves no key behind.
std::optional<std::string> trimmedNonBlank(const std::optional<std::string>& value) {
  if (!value || text::isBlank(*value)) return std::nullopt;
  return text::trim(*value);
}

}  // namespace

template <>
RivuTicketStatus fromPersistedValue<RivuTicketStatus>(const Value& value) {
  const std::string status = value.is_string() ? text::trim(value.get<std::string>()) : "";
  if (status.empty()) return RivuTicketStatus::draft;
  // No enumerator is called "pending". The fallback below would give the same result, but this
  // line keeps the mapping should that fallback change. Trimming happens earlier, so " queued "
  // still matches its name.
  if (status == "pending") return RivuTicketStatus::planned;
  return enumFromName<RivuTicketStatus>(status).value_or(RivuTicketStatus::planned);
}

RivuTicketLifecycle ticketLifecycleForStatus(RivuTicketStatus status) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a status is added. The return after the switch serves only values outside the
  // enumeration.
  switch (status) {
    case RivuTicketStatus::draft:
    case RivuTicketStatus::planned:
      return RivuTicketLifecycle::planned;
    case RivuTicketStatus::queued:
      return RivuTicketLifecycle::queued;
    case RivuTicketStatus::working:
    case RivuTicketStatus::validating:
    case RivuTicketStatus::previewing:
    case RivuTicketStatus::merging:
      return RivuTicketLifecycle::active;
    case RivuTicketStatus::selfReview:
    case RivuTicketStatus::needsHuman:
      return RivuTicketLifecycle::review;
    case RivuTicketStatus::failed:
      return RivuTicketLifecycle::errors;
    case RivuTicketStatus::merged:
    case RivuTicketStatus::accepted:
    case RivuTicketStatus::cancelled:
      return RivuTicketLifecycle::completed;
  }
  return RivuTicketLifecycle::planned;
}

std::string resolveWorkerModel(const std::optional<std::string>& model) {
  const std::string m = text::toLower(text::trim(model.value_or("")));
  // The order matters: a name containing both "5.5" and "terra" is "simple" because this test runs
  // first. "simple" and "normal" must match the whole text, whereas the other words may appear
  // anywhere in it. Absent, blank and unknown models end as "complex".
  if (m == "simple" || m.find("luna") != std::string::npos || m.find("5.5") != std::string::npos) {
    return "simple";
  }
  if (m == "normal" || m.find("terra") != std::string::npos) return "normal";
  return "complex";
}

std::string resolveWorkerReasoningEffort(const std::optional<std::string>& effort) {
  const std::string lowered = text::toLower(text::trim(effort.value_or("")));
  std::string e;
  e.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    // A whole run of separators becomes one underscore, so "Extra - High" is lowered and folded to
    // "extra_high", which then resolves to "high". Underscores already in the text are not merged:
    // "extra__high" matches nothing and gives "medium".
    if (isSeparator(lowered[i])) {
      while (i < lowered.size() && isSeparator(lowered[i])) ++i;
      e += '_';
    } else {
      e += lowered[i++];
    }
  }
  // Levels above "high" are capped there, since callers expect just three results. Absent or
  // unknown efforts fall through to "medium".
  if (e == "xhigh" || e == "extra_high" || e == "ultra" || e == "max") return "high";
  if (e == "low" || e == "medium" || e == "high") return e;
  return "medium";
}

std::optional<std::int64_t> planTokenBudgetFrom(const Value& value) {
  std::optional<std::int64_t> parsed;
  if (value.is_number_integer()) {
    parsed = integerValue(value);
  } else if (!value.is_null()) {
    std::string digits = text::trim(fields::textFormOf(value));
    // std::from_chars accepts a leading minus but no plus, so one plus is removed first: "+250"
    // gives 250, while "++250" is rejected.
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    std::int64_t n = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    // The whole text must be consumed, so "12k" is rejected because parsing stops at the "k". Text
    // too large for 64 bits fails through ec instead of wrapping.
    if (!digits.empty() && digits.front() != '+' && ec == std::errc() && ptr == end) parsed = n;
  }
  // Zero and negative budgets count as no budget, whether they came as numbers or as text such as
  // "-3".
  if (!parsed || *parsed < 1) return std::nullopt;
  return parsed;
}

RivuTicket RivuTicket::fromMap(const Value& map) {
  return fromMap(map, ValuePath("ticket"));
}

RivuTicket RivuTicket::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The worker fields are read raw, so the original model text stays available until the ticket is
  // written. The token budget goes through planTokenBudgetFrom, which turns an unusable value into
  // an absent one.
  return RivuTicket{
      .id = r.text("id"),
      .projectId = r.text("projectId"),
      .epicId = r.text("epicId"),
      .number = r.integer("number"),
      .title = r.text("title"),
      .description = r.text("description"),
      .status = r.tolerantEnum<RivuTicketStatus>("status"),
      .priority = r.integer("priority"),
      .subjectiveDecisionCount = r.integer("subjectiveDecisionCount"),
      .needsPreview = r.flag("needsPreview"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .position = r.integer("position"),
      .workerModel = r.optionalText("workerModel"),
      .workerReasoningEffort = r.optionalText("workerReasoningEffort"),
      .managerModel = r.optionalText("managerModel"),
      .managerReasoningEffort = r.optionalText("managerReasoningEffort"),
      .reviewerModel = r.optionalText("reviewerModel"),
      .reviewerReasoningEffort = r.optionalText("reviewerReasoningEffort"),
      .publisherModel = r.optionalText("publisherModel"),
      .publisherReasoningEffort = r.optionalText("publisherReasoningEffort"),
      .modelRecommendation = r.optionalText("modelRecommendation"),
      .idempotencyKey = r.optionalText("idempotencyKey"),
      .planTokenBudget = planTokenBudgetFrom(r.value("planTokenBudget")),
      .agentBackend = r.optionalText("agentBackend"),
      .startBlockReason = r.optionalText("startBlockReason"),
      .startRequestedAtIso8601 = r.optionalTime("startRequestedAtIso8601"),
      .startDeadlineAtIso8601 = r.optionalTime("startDeadlineAtIso8601"),
      .completedAtIso8601 = r.optionalTime("completedAtIso8601"),
      .mergePolicy = readMergePolicy(r, "mergePolicy"),
      .requestImages = imageAttachments(r.tolerantRecordList<RivuAttachment>("requestImages")),
      .requestExcerpt = r.optionalText("requestExcerpt"),
      .requestExcerptAuthor = r.optionalText("requestExcerptAuthor"),
  };
}

Value RivuTicket::toMap() const {
  // 33 is the number of keys this method can write, counting the optional ones.
  FieldWriter w(33);
  // Storing does not preserve everything as read. An absent worker model is written as "complex",
  // an absent worker effort as "medium" and an absent merge policy as review, so the next read
  // finds them set. The manager, reviewer and publisher fields are passed on unresolved.
  w.text("id", id)
      .text("projectId", projectId)
      .text("epicId", epicId)
      .integer("number", number)
      .text("title", title)
      .text("description", description)
      .enumName("status", status)
      .integer("priority", priority)
      .integer("subjectiveDecisionCount", subjectiveDecisionCount)
      .flag("needsPreview", needsPreview)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .integer("position", position)
      .text("workerModel", resolvedWorkerModel())
      .text("workerReasoningEffort", resolvedWorkerReasoningEffort())
      .optionalText("managerModel", managerModel)
      .optionalText("managerReasoningEffort", managerReasoningEffort)
      .optionalText("reviewerModel", reviewerModel)
      .optionalText("reviewerReasoningEffort", reviewerReasoningEffort)
      .optionalText("publisherModel", publisherModel)
      .optionalText("publisherReasoningEffort", publisherReasoningEffort)
      .optionalText("modelRecommendation", modelRecommendation)
      .optionalText("idempotencyKey", idempotencyKey)
      .integerIfPresent("planTokenBudget", planTokenBudget)
      .textIfPresent("agentBackend", agentBackend)
      .textIfPresent("startBlockReason", startBlockReason)
      .textIfPresent("startRequestedAtIso8601", startRequestedAtIso8601)
      .textIfPresent("startDeadlineAtIso8601", startDeadlineAtIso8601)
      .textIfPresent("completedAtIso8601", completedAtIso8601)
      .enumName("mergePolicy", mergePolicy.value_or(RivuMergePolicy::review));
  // The key is left out for a ticket without images instead of storing an empty list.
  if (!requestImages.empty()) w.recordList("requestImages", requestImages);
  return w.textIfPresent("requestExcerpt", trimmedNonBlank(requestExcerpt))
      .textIfPresent("requestExcerptAuthor", trimmedNonBlank(requestExcerptAuthor))
      .take();
}

RivuTicket RivuTicket::copyWith(Changes c) const {
  RivuTicket copy = *this;
  if (c.title) copy.title = std::move(*c.title);
  if (c.description) copy.description = std::move(*c.description);
  if (c.status) copy.status = *c.status;
  if (c.needsPreview) copy.needsPreview = *c.needsPreview;
  if (c.updatedAtIso8601) copy.updatedAtIso8601 = std::move(*c.updatedAtIso8601);
  if (c.position) copy.position = *c.position;
  if (c.workerModel) copy.workerModel = std::move(c.workerModel);
  if (c.workerReasoningEffort) copy.workerReasoningEffort = std::move(c.workerReasoningEffort);
  if (c.clearAgentBackend) {
    copy.agentBackend.reset();
  } else if (c.agentBackend) {
    copy.agentBackend = std::move(c.agentBackend);
  }
  if (c.completedAtIso8601) copy.completedAtIso8601 = std::move(c.completedAtIso8601);
  return copy;
}

RivuTicket RivuTicket::withResolvedWorkerProfile() const {
  // Resolving again changes nothing, because each tier and effort maps to itself, so toMap writes
  // the same worker values with or without this step.
  return copyWith({.workerModel = resolvedWorkerModel(),
                   .workerReasoningEffort = resolvedWorkerReasoningEffort()});
}

std::optional<std::string> RivuTicket::resolvedAgentBackend() const {
  // Blank is tested before trimming, so callers get absent rather than an empty name; " ABC "
  // becomes "abc".
  if (!agentBackend || text::isBlank(*agentBackend)) return std::nullopt;
  return text::toLower(text::trim(*agentBackend));
}

bool RivuTicket::canDelete() const {
  // This cannot be derived from the lifecycle: needsHuman and selfReview share the review group,
  // yet only needsHuman blocks deletion. A newly added status is deletable through the default
  // unless it is listed here.
  switch (status) {
    case RivuTicketStatus::working:
    case RivuTicketStatus::validating:
    case RivuTicketStatus::previewing:
    case RivuTicketStatus::merging:
    case RivuTicketStatus::needsHuman:
      return false;
    default:
      return true;
  }
}

}  // namespace trevix
