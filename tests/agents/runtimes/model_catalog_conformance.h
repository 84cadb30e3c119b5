#pragma once

// The conformance check shared by both real tools: every model and effort our catalog can ask a
// backend for (each work tier, each AI mode stop, each ticket tier, and the backend's own
// fallbacks) is, once fitted to the tool's live list, a model the tool lists with an effort
// that model offers; where the tool lists our fixed name, that name is what we send.

#include "agents/runtimes/agent_model_catalog.h"
#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "models/rivu_model_option.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trevix::test {

inline const RivuModelOption* listedModel(const std::string& name,
                                          const std::vector<RivuModelOption>& options) {
  for (const auto& option : options) {
    if (option.matches(name)) return &option;
  }
  return nullptr;
}

inline void expectAskedFor(const std::string& what, const RivuWorkTierAssignment& literal,
                           const RivuWorkTierAssignment& fitted,
                           const std::vector<RivuModelOption>& options) {
  SCOPED_TRACE(what + ": " + literal.model + " " + literal.reasoning);
  const RivuModelOption* running = listedModel(fitted.model, options);
  ASSERT_NE(running, nullptr) << fitted.model << " is not in the tool's list";
  if (listedModel(literal.model, options)) EXPECT_EQ(fitted.model, literal.model);
  if (!fitted.reasoning.empty()) {
    const auto& efforts = running->supportedReasoningEfforts;
    EXPECT_NE(std::find(efforts.begin(), efforts.end(), fitted.reasoning), efforts.end())
        << fitted.reasoning << " is not an effort of " << running->id;
  }
}

inline void expectCatalogFitsTheTool(const std::string& backend,
                                     const std::vector<RivuModelOption>& options,
                                     const std::vector<std::string>& fallbackModels) {
  ASSERT_FALSE(options.empty());
  const RivuTicketWorkProfile none;
  for (const char* tier : {"simple", "normal", "complex", "best", "utility"}) {
    const std::string literal = BackendResolution::vendorModel(tier, backend);
    expectAskedFor(std::string("tier ") + tier, {literal, ""},
                   {AgentModelCatalog::requestedModel(literal, options), ""}, options);
  }
  for (const auto& stop : TicketWorkCatalog::stops()) {
    expectAskedFor("stop " + std::string(stop.key),
                   TicketWorkCatalog::resolveAiModeStop(backend, none, stop.key),
                   TicketWorkCatalog::resolveAiModeStop(backend, none, stop.key, options), options);
  }
  for (const char* tier : {"simple", "normal", "complex"}) {
    expectAskedFor(std::string("ticket tier ") + tier,
                   TicketWorkCatalog::resolve(backend, none, tier),
                   TicketWorkCatalog::resolve(backend, none, tier, options), options);
  }
  for (const auto& fallback : fallbackModels) {
    expectAskedFor("fallback", {fallback, ""},
                   {AgentModelCatalog::requestedModel(fallback, options), ""}, options);
  }
  // Every model offers its own efforts.
  for (const auto& option : options) {
    EXPECT_EQ(TicketWorkCatalog::reasoningEffortsFor(backend, option.id, options),
              option.supportedReasoningEfforts.empty()
                  ? TicketWorkCatalog::reasoningEffortsFor(backend)
                  : option.supportedReasoningEfforts)
        << option.id;
  }
}

}  // namespace trevix::test
