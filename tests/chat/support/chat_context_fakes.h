/*
 * Implements the four access interfaces that ChatContextAdapter passes to the chat, using public
 * fields that a test fills beforehand and reads afterwards. The list queries ignore their project
 * argument and return copies of the whole list, so filtering by project is left to the caller. The
 * coroutines finish without waiting, and the actions record their input or do nothing, without
 * simulating any effect on the lists.
 */
#pragma once

// Recording fakes of what the chat reads from the rest of the workspace: projects, tickets,
// sketches and agents. Free of the test framework, so benchmarks use them too.

#include "shell/adapters/chat_agent_adapter.h"
#include "shell/adapters/chat_project_adapter.h"
#include "shell/adapters/chat_sketch_adapter.h"
#include "shell/adapters/chat_ticket_adapter.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class ChatTestProjects final : public ChatProjectAccess {
 public:
  std::vector<RivuProject> list;
  std::vector<std::string> notedSends;
  std::vector<std::string> dismissed;

  std::vector<RivuProject> projects() const override { return list; }
  // Keeps only the project id; the second argument is not recorded.
  void noteProjectMessageSent(std::string projectId, std::string) override {
    notedSends.push_back(projectId);
  }
  // Records the dismissal but leaves the project in the list, so a test that needs the failure
  // gone must change the list itself.
  QCoro::Task<void> dismissProjectFailure(RivuProject project) override {
    dismissed.push_back(project.id);
    co_return;
  }
};

class ChatTestTickets final : public ChatTicketAccess {
 public:
  std::vector<RivuJob> jobs;
  std::vector<RivuTicket> tickets;

  std::vector<RivuJob> jobsFor(std::string) const override { return jobs; }
  std::vector<RivuTicket> ticketsFor(std::string) const override { return tickets; }
  bool hasActiveWorkFor(std::string) const override { return false; }
  // Returns the first ticket with the id, or nothing if there is none. This is the one ticket
  // query here that looks at its argument.
  std::optional<RivuTicket> ticketForId(std::string id) const override {
    for (const RivuTicket& ticket : tickets) {
      if (ticket.id == id) return ticket;
    }
    return std::nullopt;
  }
  bool isChangingProvider(std::string) const override { return false; }
  // Cancelling and resuming succeed at once and leave jobs as it was.
  QCoro::Task<void> cancelActiveJob() override { co_return; }
  QCoro::Task<void> resumeActiveJob() override { co_return; }
  std::exception_ptr providerChangeErrorFor(std::string) const override { return nullptr; }
  QCoro::Task<void> retryProviderChange(std::string) override { co_return; }
};

class ChatTestSketches final : public ChatSketchAccess {
 public:
  std::optional<RivuSketchContext> visible;
  std::vector<RivuSketch> list;
  int cleared = 0;
  int saves = 0;

  std::vector<RivuSketch> sketchesFor(std::string) const override { return list; }
  std::optional<RivuSketchContext> visibleSketchContext() const override { return visible; }
  // Keeps just the two ids, so later edits to the sketch are not visible through the context.
  void setVisibleSketchEditor(RivuSketch sketch) override {
    visible = RivuSketchContext{.projectId = sketch.projectId, .sketchId = sketch.id};
  }
  // Counts each call, including one made while no sketch editor is visible.
  void clearVisibleSketchEditor() override {
    visible.reset();
    ++cleared;
  }
  QCoro::Task<void> ensureVisibleSketchSaved() override {
    ++saves;
    co_return;
  }
};

class ChatTestAgents final : public ChatAgentAccess {
 public:
  // Stores the empty value too, so a test can tell a call without a conversation from no call at
  // all.
  std::vector<std::optional<RivuConversation>> reconciled;
  std::vector<RivuModelOption> catalog;
  std::vector<std::string> selectedBackends;
  std::string conversationBackend = "codex";
  std::optional<std::string> ticketBackend;
  bool usesReserve = false;
  bool mayUseReserve = true;

  std::string currentAgentBackendForConversation(const std::optional<RivuConversation>&) override {
    return conversationBackend;
  }
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket&) const override {
    return ticketBackend;
  }
  void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) override {
    reconciled.push_back(conversation);
  }
  bool showsAgentBackendChoice() const override { return false; }
  bool agentBackendUsesUsageReserve(std::string) override { return usesReserve; }
  bool managerChatMayUseUsageReserve() const override { return mayUseReserve; }
  std::vector<RivuModelOption> modelCatalog() const override { return catalog; }
  // Only records the choice. conversationBackend stays the same, so a test that expects the new
  // backend to be reported has to set it.
  QCoro::Task<void> selectBackend(std::string backend) override {
    selectedBackends.push_back(std::move(backend));
    co_return;
  }
  void updateConversationAgentBackendPreference(std::optional<std::string>, std::string) override {}
  RivuWorkspaceSettings settings() const override { return {}; }
  std::vector<std::string> unavailableAgentBackends() override { return {}; }
  // The preset index and the performance key are fixed, whatever arguments are passed.
  int performancePresetIndex(std::string, std::string) override { return 2; }
  std::string performanceKey(std::string, std::string) override { return "balanced"; }
};

}  // namespace trevix::test
