#pragma once

// The code host as a peer over real git, for runs of a repository connected to it: a bare origin
// holds the branches, and the scripted API on loopback answers what the machine and the backend
// ask — installation tokens, the repository, the ticket's pull request (its head read from the
// origin at each request) — and merges the pull request by squashing its branch onto the
// origin's main line.

#include "base/clock.h"
#include "base/value.h"
#include "platform/git/git_command.h"
#include "support/code_host_stand_in.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace trevix::test {

class CodeHostPeer {
 public:
  using Reply = ScriptedHttpServer::Reply;
  using Request = ScriptedHttpServer::Request;

  CodeHostPeer(ScriptedHttpServer& api, Clock& clock, std::filesystem::path origin,
               std::filesystem::path scratch)
      : m_clock(clock), m_origin(std::move(origin)), m_scratch(std::move(scratch)) {
    api.respondWith([this](const Request& request) { return answer(request); });
  }

  // Called once the draft pull request was opened (the moment to move main under the ticket).
  std::function<void()> onDraftOpened;
  std::optional<std::string> branch;  // the pull request's head branch, once opened
  std::optional<std::string> mergeSha;
  int merges = 0;
  int drafts = 0;

  // A commit of `path` with `content` on the origin's main line, made by someone else.
  std::string commitToMain(const std::string& path, const std::string& content,
                           const std::string& message) {
    const std::filesystem::path clone = freshClone();
    std::filesystem::create_directories((clone / path).parent_path());
    std::ofstream(clone / path, std::ios::binary) << content;
    git(clone, {"add", "--all"});
    git(clone, {"commit", "--quiet", "-m", message});
    git(clone, {"push", "--quiet", "origin", "HEAD:main"});
    return git(clone, {"rev-parse", "HEAD"});
  }

 private:
  static Reply json(int status, const Value& body) { return CodeHostStandIn::json(status, body); }

  std::filesystem::path freshClone() {
    const std::filesystem::path clone = m_scratch / ("clone-" + std::to_string(++m_clones));
    git(m_scratch, {"clone", "--quiet", m_origin.string(), clone.string()});
    return clone;
  }

  Value pullRequest() const {
    const std::string head = git(m_origin, {"rev-parse", "refs/heads/" + *branch});
    Value pull{{"number", 7},
               {"node_id", "PR_node7"},
               {"html_url", "https://github.com/octo/widgets/pull/7"},
               {"created_at", "2026-12-16T12:00:00Z"},
               {"state", mergeSha ? "closed" : "open"},
               {"draft", !m_ready},
               {"merged", mergeSha.has_value()},
               {"head", {{"ref", *branch}, {"sha", head}, {"repo", {{"id", 42}}}}},
               {"base", {{"ref", "main"}, {"repo", {{"id", 42}}}}}};
    if (mergeSha) pull["merge_commit_sha"] = *mergeSha;
    return pull;
  }

  Reply answer(const Request& request) {
    const std::string target = request.target.toStdString();
    const std::string method = request.method.toStdString();
    if (method == "POST" && target.ends_with("/access_tokens")) {
      return json(201, Value{{"token", CodeHostStandIn::kToken},
                             {"expires_at", (m_clock.now() + std::chrono::hours(1)).toIso8601()}});
    }
    if (method == "GET" && target == "/repositories/42") return CodeHostStandIn::repositoryReply();
    if (method == "GET" && target.starts_with("/repos/octo/widgets/pulls?")) {
      return json(200, branch && !mergeSha ? Value::array({pullRequest()}) : Value::array());
    }
    if (method == "POST" && target == "/repos/octo/widgets/pulls") {
      // A new pull request: the next ticket's, in a peer that serves several.
      branch = Value::parse(request.body.toStdString()).value("head", std::string());
      mergeSha.reset();
      m_ready = false;
      ++drafts;
      if (onDraftOpened) onDraftOpened();
      return json(201, pullRequest());
    }
    if (method == "GET" && target == "/repos/octo/widgets/pulls/7") return json(200, pullRequest());
    if (method == "POST" && target == "/graphql") {
      m_ready = true;
      return CodeHostStandIn::readyReply();
    }
    if (method == "PUT" && target == "/repos/octo/widgets/pulls/7/merge") {
      const Value body = Value::parse(request.body.toStdString());
      const std::filesystem::path clone = freshClone();
      git(clone, {"merge", "--quiet", "--squash", "origin/" + *branch});
      git(clone, {"commit", "--quiet", "-m", body.value("commit_title", std::string("Merge"))});
      git(clone, {"push", "--quiet", "origin", "HEAD:main"});
      mergeSha = git(clone, {"rev-parse", "HEAD"});
      ++merges;
      return CodeHostStandIn::mergeReply(*mergeSha);
    }
    return json(404, Value{{"message", "Not Found"}});
  }

  Clock& m_clock;
  std::filesystem::path m_origin;
  std::filesystem::path m_scratch;
  int m_clones = 0;
  bool m_ready = false;
};

}  // namespace trevix::test
