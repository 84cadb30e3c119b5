#include "agents/runs/foundation_worker_outcome.h"

#include "agents/host/conversation/conversation_tool_catalog.h"
#include "agents/host/conversation/foundation_main_chat_tools.h"
#include "agents/runs/foundation_run_failure.h"
#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 4> kWorkerStates = {"ready", "incomplete", "blocked",
                                                           "stopped"};

}  // namespace

FoundationWorkerOutcome FoundationWorkerOutcome::fromMap(const Value& map) {
  const auto state = map.find("state");
  const auto summary = map.find("summary");
  const bool known =
      state != map.end() && state->is_string() &&
      std::find(kWorkerStates.begin(), kWorkerStates.end(), state->get<std::string>()) !=
          kWorkerStates.end();
  if (!known || summary == map.end() || !summary->is_string() ||
      text::trim(summary->get<std::string>()).empty()) {
    throw Error("format_error", "Report ready, incomplete, blocked, or stopped with a useful summary.");
  }
  const auto remaining = map.find("remainingRequirements");
  if (remaining == map.end() || !remaining->is_array() ||
      !std::all_of(remaining->begin(), remaining->end(),
                   [](const Value& item) { return item.is_string(); })) {
    throw Error("format_error",
                "List every unfinished accepted requirement in remainingRequirements. Use an "
                "empty list when source implementation is ready for validation. Ordinary app and "
                "Preview regression checks, integration and configured delivery actions belong "
                "to the coordinator; requested operations outside those actions are not "
                "automatic.");
  }
  std::vector<std::string> requirements;
  for (const Value& item : *remaining) requirements.push_back(text::trim(item.get<std::string>()));
  if (requirements.size() > kMaximumListItems ||
      std::any_of(requirements.begin(), requirements.end(), [](const std::string& requirement) {
        return requirement.empty() || text::utf16Length(requirement) > kMaximumRequirementLength;
      })) {
    throw Error("format_error",
                "Use at most 20 nonempty remaining requirements, each no longer than 2000 "
                "characters.");
  }
  if (state->get<std::string>() == "ready" && !requirements.empty()) {
    std::string listed;
    for (const Value& item : *remaining) {
      listed += (listed.empty() ? "" : "; ") + item.get<std::string>();
    }
    throw Error("format_error", "Ready is refused while accepted work remains: " + listed +
                                    ". Finish it or report blocked/incomplete with the exact "
                                    "reason.");
  }
  std::optional<std::vector<std::string>> actionIds;
  if (const auto ids = map.find("requiredDeliveryActionIds"); ids != map.end() && !ids->is_null()) {
    const text::Regex idPattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    const auto validId = [&](const Value& item) {
      if (!item.is_string()) return false;
      const std::string id = text::trim(item.get<std::string>());
      return !id.empty() && text::utf16Length(id) <= kMaximumActionIdLength &&
             idPattern.fullMatch(id);
    };
    if (!ids->is_array() || ids->size() > kMaximumListItems ||
        !std::all_of(ids->begin(), ids->end(), validId)) {
      throw Error("format_error",
                  "Use at most 20 configured delivery action IDs, each a nonempty string no "
                  "longer than 120 characters using letters, digits, dots, underscores or "
                  "hyphens and starting with a letter or digit.");
    }
    actionIds.emplace();
    for (const Value& item : *ids) {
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

AgentDynamicTool FoundationWorkerTools::finishWorkTool() {
  Value states = Value::array();
  for (const std::string_view state : kWorkerStates) states.push_back(std::string(state));
  return AgentDynamicTool{
      .name = kFinishWork,
      .description = "Report the source outcome for this exact execution turn. This acknowledges "
                     "readiness for validation, never a successful merge.",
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
                         "IDs from the trusted configured delivery catalog needed to deliver the "
                         "accepted behavior. The coordinator runs them after integration and "
                         "waits for verified results before completion; no separate release "
                         "request or capability grant is required. Explain their necessity in "
                         "the summary. Pending selected actions do not belong in "
                         "remainingRequirements."}}},
                 {"remainingRequirements",
                  Value{{"type", "array"},
                        {"maxItems", 20},
                        {"items", Value{{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}},
                        {"description",
                         "Unfinished source requirements and operations not covered by "
                         "configured delivery or completed local artifact builds. For blocked "
                         "work, start with a short, plain-language explanation of the actual "
                         "missing prerequisite, not a repeated task or command. Keep build "
                         "commands and technical detail in the summary. Ordinary unperformed "
                         "app/Preview regression scenarios go in the summary, not this list; "
                         "compilation does not prove those interactions occurred. Retain missing "
                         "viewer/native implementation or an uncovered host/client update needed "
                         "for the accepted behavior. Retain explicit physical-device evidence "
                         "requests until performed, and unapplied deployment/configuration/"
                         "release unless a configured coordinator action covers them."}}}}}}};
}

AgentDynamicTool FoundationWorkerTools::projectConfigureTool() {
  return AgentDynamicTool{
      .name = kProjectConfigure,
      .description =
          "Apply a Trevix project configuration change this ticket owns. Only available when the "
          "accepted ticket carries the project configuration grant. It defaults to this ticket's "
          "project; project_id can target another project in the same repository explicitly "
          "named in the accepted ticket requirements. Use operation sourceRoot with source_root "
          "to repoint the project's repository-relative source root, or operation rivuFolder "
          "with checkout_path to allocate this Mac's local checkout for the project's "
          "repository. Repeating an applied change is a verified no-op. Report the acknowledged "
          "result; a rejection names the exact operation and error and can be retried.",
      .inputSchema = Value{
          {"type", "object"},
          {"additionalProperties", false},
          {"required", Value::array({"operation"})},
          {"properties",
           Value{{"operation",
                  Value{{"type", "string"}, {"enum", Value::array({"sourceRoot", "rivuFolder"})}}},
                 {"project_id",
                  Value{{"type", "string"}, {"description", "Defaults to this ticket's project."}}},
                 {"source_root",
                  Value{{"type", "string"},
                        {"description", "Repository-relative project root, such as apps/stream."}}},
                 {"checkout_path",
                  Value{{"type", "string"},
                        {"description", "Absolute path of the local checkout on this Mac."}}}}}}};
}

std::vector<AgentDynamicTool> FoundationWorkerTools::specificationsFor(
    bool ownsProjectConfiguration) {
  std::vector<AgentDynamicTool> tools = ConversationToolCatalog::shared();
  tools.push_back(finishWorkTool());
  if (ownsProjectConfiguration) tools.push_back(projectConfigureTool());
  return tools;
}

QCoro::Task<AgentDynamicToolResult> FoundationWorkerTools::call(std::string name,
                                                               std::optional<Value> arguments) {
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
    FoundationWorkerOutcome outcome =
        FoundationWorkerOutcome::fromMap(FoundationMainChatTools::decodeArguments(arguments));
    if (outcome.requiredDeliveryActionIds && !outcome.requiredDeliveryActionIds->empty() &&
        m_hooks.validateDeliveryActionIds) {
      QCoro::Task<void> validating =
          m_hooks.validateDeliveryActionIds(*outcome.requiredDeliveryActionIds);
      co_await std::move(validating);
    }
    if (outcome.isReady()) {
      if (const std::optional<std::string> blocker =
              m_hooks.configurationBlocker ? m_hooks.configurationBlocker() : std::nullopt) {
        co_return AgentDynamicToolResult{
            .success = false,
            .text = "This ticket still owes a project configuration change: " + *blocker +
                    ". Apply it with trevix_project_configure, or report incomplete or blocked "
                    "with that exact operation and its error."};
      }
      if (m_hooks.confirmReadiness) {
        QCoro::Task<void> confirming = m_hooks.confirmReadiness();
        co_await std::move(confirming);
      }
    }
    const std::string state = outcome.state;
    m_hooks.acceptOutcome(std::move(outcome));
    if (state == "ready") {
      co_return AgentDynamicToolResult{
          .success = true,
          .text = "Recorded ready for validation. The coordinator will independently validate "
                  "the candidate, apply the saved review policy and wait for verified required "
                  "delivery actions; this does not claim the ticket is complete."};
    }
    co_return AgentDynamicToolResult{
        .success = true,
        .text = "Recorded " + state +
                ". The source will be checkpointed and the remaining requirements retained. "
                "Delivery will not begin until a ready source outcome is reported."};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return AgentDynamicToolResult{.success = false,
                                   .text = FoundationRunFailure::readable(failure)};
}

QCoro::Task<AgentDynamicToolResult> FoundationWorkerTools::configureProject(
    std::optional<Value> arguments) {
  if (!m_hooks.applyConfiguration) {
    co_return AgentDynamicToolResult{
        .success = false,
        .text = "This ticket does not carry the project configuration grant, so no project "
                "record can be changed from source work."};
  }
  std::exception_ptr failure;
  try {
    QCoro::Task<FoundationProjectConfigurationResult> applying =
        m_hooks.applyConfiguration(FoundationMainChatTools::decodeArguments(arguments));
    const FoundationProjectConfigurationResult result = co_await std::move(applying);
    if (m_hooks.configurationApplied) m_hooks.configurationApplied(result);
    co_return AgentDynamicToolResult{.success = true, .text = result.toMap().dump(2)};
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_hooks.configurationRejected) m_hooks.configurationRejected(arguments, failure);
  co_return AgentDynamicToolResult{.success = false,
                                   .text = FoundationRunFailure::readable(failure)};
}

}  // namespace trevix
