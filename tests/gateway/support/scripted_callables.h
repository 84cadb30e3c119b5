#pragma once

// Callables answered by scripts, for the client-side conventions: each call is recorded, and the
// script of its name answers after the current event (as a backend would), or throws.

#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "base/async/post.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class ScriptedCallables final : public CallableFunctions {
 public:
  struct Call {
    std::string name;
    Value payload;
    CallOptions options;
  };
  using Script = std::function<Value(const Value& payload)>;

  void script(std::string name, Script script) { m_scripts[std::move(name)] = std::move(script); }
  // Answers `name` with each of `answers` in turn; a thrown CallableError is given as a failure.
  void scriptSequence(std::string name, std::vector<std::function<Value()>> answers) {
    auto remaining = std::make_shared<std::vector<std::function<Value()>>>(std::move(answers));
    m_scripts[std::move(name)] = [remaining](const Value&) {
      if (remaining->empty()) throw CallableError("internal", "No scripted answer is left.");
      auto next = std::move(remaining->front());
      remaining->erase(remaining->begin());
      return next();
    };
  }

  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    calls.push_back(Call{name, payload, options});
    co_await afterCurrentEvent();
    const auto it = m_scripts.find(name);
    if (it == m_scripts.end()) throw CallableError("not-found", "No callable named " + name + ".");
    co_return it->second(payload);
  }

  std::vector<Call> calls;

 private:
  std::map<std::string, Script> m_scripts;
};

}  // namespace trevix::test
