/*
 * Checks the report a worker gives about its turn and answers the tool calls made from a worker
 * thread. A call is routed by tool name to the finish handler, the configuration handler or the
 * shared conversation tools. A finish report is decoded, parsed, compared with the run's hooks and
 * then handed to acceptOutcome, so a report refused on the way leaves nothing stored. The finish
 * and configuration handlers turn exceptions into unsuccessful results the worker can read. The
 * schemas built here state the finish report's bounds to the model, and fromMap checks them again
 * on arrival.
 */
#include "agents/runs/foundation_worker_outcome.h"

#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/turns/conversation_tool_catalog.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {

using Fixed = FoundationRunText::Fixed;

// Serves both as the schema's enum and as the set fromMap accepts, so a state added here reaches
// both. "ready" is also compared as a literal in fromMap, isReady and finishWork.
constexpr std::array<std::string_view, 4> kWorkerStates = {"ready", "incomplete", "blocked",
                                                           "stopped"};

}  // namespace

FoundationWorkerOutcome FoundationWorkerOutcome::fromMap(const Value& map) {
  const auto state = map.find("state");
  const auto summary = map.find("summary");
  // The match is exact and untrimmed: "Ready" or "ready " is refused. A missing key ends the chain
  // before the iterator is read.
  const bool known =
      state != map.end() && state->is_string() &&
      std::find(kWorkerStates.begin(), kWorkerStates.end(), state->get<std::string>()) !=
          kWorkerStates.end();
  // A summary of blanks counts as no summary, because it trims to an empty string.
  if (!known || summary == map.end() || !summary->is_string() ||
      text::trim(summary->get<std::string>()).empty()) {
    throw Error("format_error", FoundationRunText::fixed(Fixed::outcomeStateRefusal));
  }
  // The key must be there even when nothing remains: an empty array passes, while a missing key or
  // null is refused.
  const auto remaining = map.find("remainingRequirements");
  if (remaining == map.end() || !remaining->is_array() ||
      !std::all_of(remaining->begin(), remaining->end(),
                   [](const Value& item) { return item.is_string(); })) {
    throw Error("format_error", FoundationRunText::fixed(Fixed::outcomeRequirementsListRefusal));
  }
  std::vector<std::string> requirements;
  // Trimming comes before the bounds, so surrounding blanks do not count towards the length. An
  // item of blanks alone becomes empty and refuses the whole report instead of being dropped.
  for (const Value& item : *remaining) requirements.push_back(text::trim(item.get<std::string>()));
  if (requirements.size() > kMaximumListItems ||
      std::any_of(requirements.begin(), requirements.end(), [](const std::string& requirement) {
        return requirement.empty() || text::utf16Length(requirement) > kMaximumRequirementLength;
      })) {
    throw Error("format_error", FoundationRunText::fixed(Fixed::outcomeRequirementsBoundRefusal));
  }
  // Ready contradicts any remaining requirement. The refusal quotes the worker's own items, so
  // "tests" and "docs" are listed as "tests; docs".
  if (state->get<std::string>() == "ready" && !requirements.empty()) {
    std::string listed;
    for (const Value& item : *remaining) {
      listed += (listed.empty() ? "" : "; ") + item.get<std::string>();
    }
    throw Error("format_error", FoundationRunText::filled(Fixed::outcomeReadyRefusal, {listed}));
  }
  // Stays empty when the key is missing or null, which differs from a list that was given with no
  // ids in it.
  std::optional<std::vector<std::string>> actionIds;
  if (const auto ids = map.find("requiredDeliveryActionIds"); ids != map.end() && !ids->is_null()) {
    const text::Regex idPattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    // The id is trimmed before it is measured and matched: " a.b " passes as "a.b", while "-a"
    // fails because the first character must be a letter or digit.
    const auto validId = [&](const Value& item) {
      if (!item.is_string()) return false;
      const std::string id = text::trim(item.get<std::string>());
      return !id.empty() && text::utf16Length(id) <= kMaximumActionIdLength &&
             idPattern.fullMatch(id);
    };
    // The size is taken before repeats are removed, so 21 copies of one id are refused although
    // they would collapse to one.
    if (!ids->is_array() || ids->size() > kMaximumListItems ||
        !std::all_of(ids->begin(), ids->end(), validId)) {
      throw Error("format_error", FoundationRunText::fixed(Fixed::outcomeActionIdsRefusal));
    }
    // Created before the loop, so that an empty array yields a present, empty list.
    actionIds.emplace();
    for (const Value& item : *ids) {
      // Keeps the first place of each id: a, b, a becomes a, b. The search is linear, over at most
      // 20 entries.
      std::string id = text::trim(item.get<std::string>());
      if (std::find(actionIds->begin(), actionIds->end(), id) == actionIds->end()) {
        actionIds->push_back(std::move(id));
      }
    }
  }
  return FoundationWorkerOutcome{.state = state->get<std::string>(),
                                 .summary = text::trim(summary->get<std::string>()),
                                 .remainingRequirements = std::move(requirements),
                                 .requiredDeliveryActionIds = std::move(actionIds)};
}

FoundationWorkerTools::FoundationWorkerTools(Hooks hooks) : m_hooks(std::move(hooks)) {}

// The limits 20, 120 and 2000 and the id pattern are written out here and must stay equal to the
// constants and pattern fromMap uses. The schema asks for all four keys, while fromMap also
// accepts a report without requiredDeliveryActionIds.
AgentDynamicTool FoundationWorkerTools::finishWorkTool() {
  Value states = Value::array();
  for (const std::string_view state : kWorkerStates) states.push_back(std::string(state));
  return AgentDynamicTool{
      .name = kFinishWork,
      .description = FoundationRunText::fixed(Fixed::finishWorkDescription),
      .inputSchema = Value{
          {"type", "object"},
          {"additionalProperties", false},
          {"required", Value::array({"state", "summary", "remainingRequirements",
                                     "requiredDeliveryActionIds"})},
          {"properties",
           Value{{"state", Value{{"type", "string"}, {"enum", states}}},
                 {"summary", Value{{"type", "string"}}},
                 {"requiredDeliveryActionIds",
                  Value{{"type", "array"},
                        {"maxItems", 20},
                        {"uniqueItems", true},
                        {"items", Value{{"type", "string"},
                                        {"minLength", 1},
                                        {"maxLength", 120},
                                        {"pattern", "^[A-Za-z0-9][A-Za-z0-9._-]*$"}}},
                        {"description",
                         FoundationRunText::fixed(Fixed::finishWorkActionIdsDescription)}}},
                 {"remainingRequirements",
                  Value{{"type", "array"},
                        {"maxItems", 20},
                        {"items", Value{{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}},
                        {"description",
                         FoundationRunText::fixed(Fixed::finishWorkRequirementsDescription)}}}}}}};
}

// Only the operation is required by the schema. configureProject does not check the other fields
// either; it passes the decoded map to applyConfiguration as it is.
AgentDynamicTool FoundationWorkerTools::projectConfigureTool() {
  return AgentDynamicTool{
      .name = kProjectConfigure,
      .description = FoundationRunText::fixed(Fixed::projectConfigureDescription),
      .inputSchema = Value{
          {"type", "object"},
          {"additionalProperties", false},
          {"required", Value::array({"operation"})},
          {"properties",
           Value{{"operation",
                  Value{{"type", "string"}, {"enum", Value::array({"sourceRoot", "rivuFolder"})}}},
                 {"project_id",
                  Value{{"type", "string"},
                        {"description", FoundationRunText::fixed(Fixed::projectIdDescription)}}},
                 {"source_root",
                  Value{{"type", "string"},
                        {"description", FoundationRunText::fixed(Fixed::sourceRootDescription)}}},
                 {"checkout_path",
                  Value{{"type", "string"},
                        {"description",
                         FoundationRunText::fixed(Fixed::checkoutPathDescription)}}}}}}};
}

std::vector<AgentDynamicTool> FoundationWorkerTools::specificationsFor(
    bool ownsProjectConfiguration) {
  // A vector of its own, so the tools pushed below do not enter the shared catalog.
  std::vector<AgentDynamicTool> tools = ConversationToolCatalog::shared();
  tools.push_back(finishWorkTool());
  if (ownsProjectConfiguration) tools.push_back(projectConfigureTool());
  return tools;
}

QCoro::Task<AgentDynamicToolResult> FoundationWorkerTools::call(std::string name,
                                                               std::optional<Value> arguments) {
  // The worker's own names are compared first, so a conversation tool with one of these names
  // would not be reached. The configuration name is routed even for a run without the grant;
  // configureProject then refuses it.
  if (name == kProjectConfigure) co_return co_await configureProject(std::move(arguments));
  if (name == kFinishWork) co_return co_await finishWork(std::move(arguments));
  if (!m_hooks.conversationTools) {
    co_return AgentDynamicToolResult{.success = false, .text = "Unknown Trevix Rivu tool: " + name};
  }
  QCoro::Task<AgentDynamicToolResult> calling =
      m_hooks.conversationTools->call(std::move(name), std::move(arguments));
  co_return co_await std::move(calling);
}

QCoro::Task<AgentDynamicToolResult> FoundationWorkerTools::finishWork(
    std::optional<Value> arguments) {
  std::exception_ptr failure;
  try {
    // Parsing stands inside the try, so a malformed report becomes a refusal the worker can answer
    // with a corrected one.
    FoundationWorkerOutcome outcome =
        FoundationWorkerOutcome::fromMap(FoundationMainChatTools::decodeArguments(arguments));
    // An absent or empty list has nothing to look up. When the hook throws, control jumps to the
    // handler and the outcome is not accepted.
    if (outcome.requiredDeliveryActionIds && !outcome.requiredDeliveryActionIds->empty() &&
        m_hooks.validateDeliveryActionIds) {
      QCoro::Task<void> validating =
          m_hooks.validateDeliveryActionIds(*outcome.requiredDeliveryActionIds);
      co_await std::move(validating);
    }
    // The two checks below hold back a ready claim only; an incomplete, blocked or stopped report
    // goes straight to acceptOutcome.
    if (outcome.isReady()) {
      if (const std::optional<std::string> blocker =
              m_hooks.configurationBlocker ? m_hooks.configurationBlocker() : std::nullopt) {
        co_return AgentDynamicToolResult{
            .success = false,
            .text = FoundationRunText::filled(Fixed::owedConfigurationRefusal, {*blocker})};
      }
      if (m_hooks.confirmReadiness) {
        QCoro::Task<void> confirming = m_hooks.confirmReadiness();
        co_await std::move(confirming);
      }
    }
    // Copied first, because the outcome is moved away on the next line and its state is still
    // needed for the answer.
    const std::string state = outcome.state;
    // Comes after every check, and must be set. If it throws, the worker gets an unsuccessful
    // result like any other refusal.
    m_hooks.acceptOutcome(std::move(outcome));
    if (state == "ready") {
      co_return AgentDynamicToolResult{.success = true,
                                       .text = FoundationRunText::fixed(Fixed::readyRecorded)};
    }
    co_return AgentDynamicToolResult{
        .success = true, .text = FoundationRunText::filled(Fixed::unreadyRecorded, {state})};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return AgentDynamicToolResult{.success = false,
                                   .text = FoundationRunFailure::readable(failure)};
}

QCoro::Task<AgentDynamicToolResult> FoundationWorkerTools::configureProject(
    std::optional<Value> arguments) {
  // Refused before decoding, and without calling configurationRejected, since no change was
  // attempted.
  if (!m_hooks.applyConfiguration) {
    co_return AgentDynamicToolResult{
        .success = false, .text = FoundationRunText::fixed(Fixed::noConfigurationGrantRefusal)};
  }
  std::exception_ptr failure;
  try {
    // Decoding stands inside the try, so arguments that cannot be decoded are reported to
    // configurationRejected too.
    QCoro::Task<FoundationProjectConfigurationResult> applying =
        m_hooks.applyConfiguration(FoundationMainChatTools::decodeArguments(arguments));
    const FoundationProjectConfigurationResult result = co_await std::move(applying);
    if (m_hooks.configurationApplied) m_hooks.configurationApplied(result);
    co_return AgentDynamicToolResult{.success = true, .text = result.toMap().dump(2)};
  } catch (...) {
    failure = std::current_exception();
  }
  // Passes on the arguments as the tool received them, not the decoded map, which may not exist
  // when decoding itself failed.
  if (m_hooks.configurationRejected) m_hooks.configurationRejected(arguments, failure);
  co_return AgentDynamicToolResult{.success = false,
                                   .text = FoundationRunFailure::readable(failure)};
}

}  // namespace trevix
