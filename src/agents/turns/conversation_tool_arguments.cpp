/*
 * Turns the loosely typed arguments of a tool call into typed structs. The fromMap methods read
 * their fields through a few shared helpers, which treat blank text as missing and keep page sizes
 * within limits. A missing required field or an unknown action raises DisplayFormatError, so a
 * returned struct has its required texts filled. The free functions at the end apply the same
 * rules to a single key.
 */
#include "agents/turns/conversation_tool_arguments.h"

#include "agents/turns/display_errors.h"
#include "base/field_reader.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace trevix::conversation_tool {

namespace {

constexpr std::array<std::string_view, 6> kToolTicketControlActions = {"pause", "resume", "queue",
                                                                   "start", "cancel", "complete"};

// Handed out by reference, so the object is static and outlives any reader made over it.
const Value& emptyToolArguments() {
  static const Value empty = Value::object();
  return empty;
}

// Anything but an object, such as null or a list, reads as an object without fields: optional
// texts are then absent and required ones raise their usual error.
FieldReader toolReaderOf(const Value& map) {
  return FieldReader(map.is_object() ? map : emptyToolArguments(), ValuePath("arguments"));
}

std::optional<std::string> toolTextOf(const FieldReader& r, std::string_view key) {
  const Value& value = r.value(key);
  if (value.is_null()) return std::nullopt;
  // A value that is not a text is taken as its JSON form, so the number 42 becomes "42". Null and
  // blank text both count as missing.
  std::string text = text::trim(value.is_string() ? value.get<std::string>() : toJson(value));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string requiredToolTextOf(const FieldReader& r, std::string_view key) {
  std::optional<std::string> text = toolTextOf(r, key);
  if (!text) throw DisplayFormatError(std::string(key) + " is required.");
  return std::move(*text);
}

// A decimal integer with an optional sign, between blanks; none when it does not fit.
std::optional<std::int64_t> toolPageSizeDecimalOf(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string_view digits = trimmed;
  // std::from_chars accepts a minus sign but no plus, so one plus is removed here; the next check
  // refuses a second, as in "++5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: the error covers text without digits and values too large for 64 bits,
  // the end position covers trailing characters as in "12abc".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Only an absent or null size yields whenMissing; a size that cannot be read yields
// kDefaultPageSize. With a maximum of 50 and 25 when missing: no value gives 25, 12.9 gives 12,
// "200" gives 50 and 0 gives 1.
int toolPageSizeOf(const FieldReader& r, int maximum, int whenMissing) {
  const Value& given = r.value("page_size");
  double size = kDefaultPageSize;
  if (given.is_null()) {
    size = whenMissing;
  } else if (given.is_number()) {
    size = std::trunc(given.get<double>());
  } else if (const std::optional<std::int64_t> parsed = toolPageSizeDecimalOf(
                 given.is_string() ? given.get<std::string>() : toJson(given))) {
    size = static_cast<double>(*parsed);
  }
  // The limits are applied while the size is still a double, so a huge number cannot overflow the
  // cast to int. The maximum must be at least 1, as std::clamp needs ordered bounds.
  return static_cast<int>(std::clamp(size, 1.0, static_cast<double>(maximum)));
}

std::string ticketControlActionOf(const FieldReader& r) {
  std::string action = requiredToolTextOf(r, "action");
  // The match is exact after trimming, so "Pause" is refused.
  if (std::find(kToolTicketControlActions.begin(), kToolTicketControlActions.end(), action) ==
      kToolTicketControlActions.end()) {
    throw DisplayFormatError("The ticket control action is invalid.");
  }
  return action;
}

}  // namespace

ActionArguments ActionArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  // Neither field is required, so this never fails for want of one.
  return ActionArguments{.disposition = toolTextOf(r, "disposition"),
                         .ticketId = toolTextOf(r, "ticketId")};
}

TicketControlArguments TicketControlArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  // Braced initialisers run in written order, so when several fields are wrong the error names the
  // action first, then the quote, then the ticket.
  return TicketControlArguments{.action = ticketControlActionOf(r),
                                .directiveQuote = requiredToolTextOf(r, "directive_quote"),
                                .directiveMessageId = toolTextOf(r, "directive_message_id"),
                                .ticket = requiredToolTextOf(r, "ticket")};
}

ProposalDiscardArguments ProposalDiscardArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  return ProposalDiscardArguments{.proposalId = requiredToolTextOf(r, "proposal_id"),
                                  .directiveQuote = requiredToolTextOf(r, "directive_quote")};
}

DatabaseReadArguments DatabaseReadArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  return DatabaseReadArguments{.documentPath = requiredToolTextOf(r, "document_path")};
}

DatabaseListArguments DatabaseListArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  // At most 100 documents a page; without a size, kDefaultPageSize.
  return DatabaseListArguments{.collectionPath = requiredToolTextOf(r, "collection_path"),
                               .pageSize = toolPageSizeOf(r, 100, kDefaultPageSize),
                               .afterDocumentId = toolTextOf(r, "after_document_id")};
}

TicketReference TicketReference::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  // The project may be left out; the ticket may not.
  return TicketReference{.projectId = toolTextOf(r, "project_id"),
                         .ticket = requiredToolTextOf(r, "ticket")};
}

TicketInspectArguments TicketInspectArguments::fromMap(const Value& map) {
  return TicketInspectArguments{.reference = TicketReference::fromMap(map)};
}

TicketRunHistoryArguments TicketRunHistoryArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  // The reference is read from the same map, so "ticket" and "project_id" sit beside the paging
  // fields and not in an object of their own. A missing ticket raises here too.
  return TicketRunHistoryArguments{.reference = TicketReference::fromMap(map),
                                   .pageSize = toolPageSizeOf(r, 50, 25),
                                   .beforeCreatedAt = toolTextOf(r, "before_created_at"),
                                   .beforeRunId = toolTextOf(r, "before_run_id")};
}

TicketSearchArguments TicketSearchArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  return TicketSearchArguments{.projectId = toolTextOf(r, "project_id"),
                               .query = toolTextOf(r, "query").value_or(""),
                               .pageSize = toolPageSizeOf(r, 50, kDefaultPageSize),
                               .afterTicketId = toolTextOf(r, "after_ticket_id"),
                               .afterUpdatedAt = toolTextOf(r, "after_updated_at")};
}

TicketMessagesArguments TicketMessagesArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  return TicketMessagesArguments{.reference = TicketReference::fromMap(map),
                                 .pageSize = toolPageSizeOf(r, 100, kDefaultPageSize),
                                 .beforeCreatedAt = toolTextOf(r, "before_created_at"),
                                 .beforeMessageId = toolTextOf(r, "before_message_id")};
}

void SketchUpdateArguments::requireCanvas(const Value& map) {
  // Only the kind is checked, not the contents. A canvas sent as JSON text is refused, since it is
  // a string and not an object.
  if (!toolReaderOf(map).value("canvas").is_object()) {
    throw DisplayFormatError("Provide the complete canvas.");
  }
}

SketchUpdateArguments SketchUpdateArguments::fromMap(const Value& map) {
  // Checked first, so a missing canvas is reported ahead of a missing "expected_revision".
  requireCanvas(map);
  const FieldReader r = toolReaderOf(map);
  return SketchUpdateArguments{.canvas = r.value("canvas"),
                               .expectedRevision = requiredToolTextOf(r, "expected_revision")};
}

SketchCreateArguments SketchCreateArguments::fromMap(const Value& map) {
  const FieldReader r = toolReaderOf(map);
  return SketchCreateArguments{.name = requiredToolTextOf(r, "name")};
}

std::optional<std::string> optionalText(const Value& map, std::string_view key) {
  return toolTextOf(toolReaderOf(map), key);
}

std::string requiredText(const Value& map, std::string_view key) {
  return requiredToolTextOf(toolReaderOf(map), key);
}

// The maximum and the size for a missing value are the caller's choice; "page_size" is the key
// that is read.
int pageSize(const Value& map, int maximum, int whenMissing) {
  return toolPageSizeOf(toolReaderOf(map), maximum, whenMissing);
}

}  // namespace trevix::conversation_tool
