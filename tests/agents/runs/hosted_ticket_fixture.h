#pragma once

// A ticket this machine can work, for the tests that walk one from the queue to its checkpoint:
// the user's checkout of the project's repository (one commit on "main") attached here; the
// organization, its repository, the project (with the host's account as a member, as creating a
// project makes its creator) and a planned ticket, seeded as the backend's own writes; and the
// Codex stand-in's scenario of a worker that writes a note and reports the ticket ready.

#include "base/value.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/git_command.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace trevix::test {

// The app server of one thread, signed in with usage left, whose turns write "notes/hello.txt",
// then report the ticket ready through the finish tool (unless `finishes` is false) and end
// with a final message.
inline Value finishingWorkerScenario(bool finishes = true) {
  const auto rule = [](const char* method, Value actions) {
    return Value{{"method", method}, {"actions", std::move(actions)}};
  };
  const auto answer = [&rule](const char* method, Value result) {
    return rule(method, Value::array({Value{{"result", std::move(result)}}}));
  };
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const Value turn{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}};
  const Value finishCall = Value{{"send",
                                  {{"id", "$next"},
                                   {"method", "item/tool/call"},
                                   {"params",
                                    {{"threadId", "th-1"},
                                     {"turnId", "turn-1"},
                                     {"tool", "trevix_finish_work"},
                                     {"arguments",
                                      {{"state", "ready"},
                                       {"summary", "Added the notes."},
                                       {"remainingRequirements", Value::array()},
                                       {"requiredDeliveryActionIds", Value::array()}}}}}}}};
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {answer("initialize", Value{{"userAgent", "stand-in"}}),
              answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
              answer("thread/name/set", Value::object()),
              rule("turn/start",
                   Value::array(
                       {Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                        notify("turn/started", turn),
                        Value{{"writeFile", "notes/hello.txt"}, {"content", "Hello, notes.\n"}},
                        finishes ? finishCall : Value{{"sleepMs", 0}},
                        finishes ? Value{{"awaitReply", true}} : Value{{"sleepMs", 0}},
                        notify("item/completed", Value{{"threadId", "th-1"},
                                                       {"turnId", "turn-1"},
                                                       {"item",
                                                        {{"type", "agentMessage"},
                                                         {"id", "m1"},
                                                         {"phase", "final_answer"},
                                                         {"text", "Added the notes."}}}}),
                        notify("turn/completed",
                               Value{{"threadId", "th-1"},
                                     {"turn", {{"id", "turn-1"}, {"status", "completed"}}}})})),
              // Last, so that tests may find the turn's rule fourth.
              answer("account/read", Value{{"account", {{"email", "host@example.invalid"}}}}),
              answer("account/rateLimits/read",
                     Value{{"rateLimits",
                            {{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}}},
                             {"secondary",
                              {{"usedPercent", 10}, {"windowDurationMins", 10080}}}}}})})}}}};
}

// The worker of `finishingWorkerScenario` whose first turn writes "notes/partial.txt" and works
// on until it is interrupted; a later execution resumes the thread, and its turn finishes.
inline Value interruptedThenFinishingScenario() {
  Value scenario = finishingWorkerScenario();
  Value& rules = scenario["appServer"]["rules"];
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const Value interrupted{
      {"method", "turn/start"},
      {"times", 1},
      {"actions",
       Value::array(
           {Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
            notify("turn/started", Value{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}}),
            Value{{"writeFile", "notes/partial.txt"}, {"content", "Half the notes.\n"}}})}};
  rules.insert(rules.begin() + 3, interrupted);
  rules.push_back(Value{
      {"method", "turn/interrupt"},
      {"actions",
       Value::array({Value{{"result", Value::object()}},
                     notify("turn/completed",
                            Value{{"threadId", "th-1"},
                                  {"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}})})}});
  rules.push_back(
      Value{{"method", "thread/resume"},
            {"actions", Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})}});
  return scenario;
}

// The next action of the checkpoint every execution of a run makes before its source turns.
inline constexpr const char* kResumeCheckpointAction =
    "Resume the worker from this ticket and branch.";

// A run document's checkpoints without those first checkpoints of its executions.
inline Value workCheckpoints(const Value& run) {
  Value work = Value::array();
  for (const Value& checkpoint : run.value("checkpoints", Value::array())) {
    if (checkpoint["handoff"].value("nextAction", "") != kResumeCheckpointAction) {
      work.push_back(checkpoint);
    }
  }
  return work;
}

// How many executions began source work: the first checkpoints among the run's.
inline std::size_t executionStarts(const Value& run) {
  return run.value("checkpoints", Value::array()).size() - workCheckpoints(run).size();
}

struct HostedTicket {
  std::string accountId;
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
  std::string repositoryId = "repo-1";
  // Set on the ticket over its defaults.
  Value ticketFields = Value::object();
};

// A user's checkout at `checkout` with one commit on "main" (and `files` in it), attached on
// this machine to the ticket's repository; its canonical path.
inline std::string attachHostedCheckout(
    RivuRepositoryAttachmentsImpl& attachments, const std::filesystem::path& checkout,
    const HostedTicket& ticket,
    const std::vector<std::pair<std::string, std::string>>& files = {}) {
  std::filesystem::create_directories(checkout);
  git(checkout, {"init", "--quiet", "--initial-branch=main"});
  writeFile(checkout / "README.md", "widgets\n");
  for (const auto& [name, content] : files) writeFile(checkout / name, content);
  git(checkout, {"add", "--all"});
  git(checkout, {"commit", "--quiet", "-m", "Initial commit"});
  const std::string path = std::filesystem::canonical(checkout).string();
  runTask(attachments.attach(RivuLocalRepositoryAttachment{
              .organizationId = ticket.organizationId,
              .repositoryId = ticket.repositoryId,
              .repositoryName = "widgets",
              .checkoutPath = path,
              .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path)}),
          std::chrono::seconds(60));
  return path;
}

// The documents of a planned Codex ticket in a project whose host work is ready, written through
// `seed` (path, data) as the backend's own.
inline void seedHostedTicket(const std::function<void(const std::string&, const Value&)>& seed,
                             const HostedTicket& ticket) {
  const std::string organization = "ostrel/v2/organizations/" + ticket.organizationId;
  const std::string project = organization + "/projects/" + ticket.projectId;
  seed(organization, Value{{"name", "Org"}});
  seed(organization + "/repositories/" + ticket.repositoryId,
       Value{{"name", "widgets"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  seed(project, Value{{"name", "Project"},
                      {"repositoryId", ticket.repositoryId},
                      {"hostWorkVersion", 1},
                      {"hostWorkReady", true}});
  // The run catalog follows only the projects its account belongs to.
  seed(project + "/members/" + ticket.accountId,
       Value{{"accountId", ticket.accountId}, {"status", "active"}});
  Value fields{{"id", ticket.ticketId},
               {"organizationId", ticket.organizationId},
               {"projectId", ticket.projectId},
               {"title", "Add notes"},
               {"description", "Write a hello note."},
               {"state", "planned"},
               {"agentBackend", "codex"}};
  for (const auto& [key, value] : ticket.ticketFields.items()) fields[key] = value;
  seed(project + "/tickets/" + ticket.ticketId, fields);
}

}  // namespace trevix::test
