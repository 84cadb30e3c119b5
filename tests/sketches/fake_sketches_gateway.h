#pragma once

// The sketches feature's gateway held in memory (and a quiet chat beside it): a pushable sketch list per project, saves and
// deletes recorded and answered at once, or held until the test lets each one end (succeeding or
// failing), deletion markers set by the test, and the cache merges recorded.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/error.h"
#include "base/value.h"
#include "shell/adapters/conversation_adapters.h"
#include "sketches/sketches_gateway.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix::sketches_test {

// The chat as a Sketches area sees it when only the sketches matter: the project's own
// conversation selected, every selection taken and forgotten.
class QuietConversations final : public SketchConversationAccess {
 public:
  QCoro::Task<void> selectGallery() override { co_return; }
  QCoro::Task<void> selectSketch(RivuSketch) override { co_return; }
  QCoro::Task<void> selectConversation(std::string) override { co_return; }
  bool isSketchConversation(std::string) const override { return false; }
  std::string defaultConversationId(std::string projectId) const override {
    return "project-" + projectId;
  }
  std::string selectedConversationId() const override { return {}; }
};

class FakeSketchesGateway final : public SketchesGateway {
 public:
  Stream<std::vector<RivuSketch>> observeSketches(std::string projectId) override {
    observed.push_back(projectId);
    auto& controller = lists[projectId];
    controller = std::make_unique<StreamController<std::vector<RivuSketch>>>();
    return controller->stream();
  }
  QCoro::Task<void> saveSketch(RivuSketch sketch) override {
    saved.push_back(sketch);
    co_await settle(holdSaves, failSaves);
  }
  QCoro::Task<void> deleteSketch(RivuSketch sketch) override {
    deleted.push_back(sketch.id);
    co_await settle(holdDeletes, failDeletes);
  }
  QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId) override {
    asked.push_back(projectId + "/" + sketchId);
    co_return markers.contains(sketchId);
  }
  QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) override {
    merges.push_back({std::move(keys), std::move(projectId)});
    co_return;
  }

  void push(const std::string& projectId, std::vector<RivuSketch> list) {
    lists.at(projectId)->add(std::move(list));
  }
  void fail(const std::string& projectId, const std::string& message) {
    lists.at(projectId)->addError(std::make_exception_ptr(Error("unavailable", message)));
  }
  bool listening(const std::string& projectId) const {
    const auto found = lists.find(projectId);
    return found != lists.end() && found->second->hasListener();
  }
  // Ends the oldest held call.
  void finishNext(bool succeed = true) {
    Completer<void> next = pending.front();
    pending.pop_front();
    if (succeed) {
      next.complete();
    } else {
      next.completeError(std::make_exception_ptr(Error("unavailable", "The backend is away.")));
    }
  }

  bool holdSaves = false;
  bool holdDeletes = false;
  bool failSaves = false;
  bool failDeletes = false;
  std::vector<RivuSketch> saved;
  std::vector<std::string> deleted;
  std::vector<std::string> asked;
  std::vector<std::string> observed;
  std::set<std::string> markers;
  struct Merge {
    Value keys;
    std::string projectId;
  };
  std::vector<Merge> merges;
  std::deque<Completer<void>> pending;
  std::map<std::string, std::unique_ptr<StreamController<std::vector<RivuSketch>>>> lists;

 private:
  Future<void> settle(bool hold, bool failing) {
    if (hold) {
      Completer<void> completer;
      pending.push_back(completer);
      return completer.future();
    }
    if (failing) {
      return Future<void>::failed(
          std::make_exception_ptr(Error("unavailable", "The backend is away.")));
    }
    return Future<void>::ready();
  }
};

}  // namespace trevix::sketches_test
