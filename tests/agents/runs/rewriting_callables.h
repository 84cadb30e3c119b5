#pragma once

// The backend's callables with a test's hand on them: `before` may refuse a call (by throwing),
// `after` may change an answer or the backend's documents once the call went through.

#include "backend/api/callable_functions.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace trevix::test {

class RewritingCallables final : public CallableFunctions {
 public:
  explicit RewritingCallables(std::shared_ptr<CallableFunctions> target)
      : m_target(std::move(target)) {}

  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    if (before) before(name);
    const std::string called = name;
    QCoro::Task<Value> calling = m_target->call(std::move(name), std::move(payload), options);
    Value answer = co_await std::move(calling);
    if (after) after(called, answer);
    co_return answer;
  }

  std::function<void(const std::string& name)> before;
  std::function<void(const std::string& name, Value& answer)> after;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

}  // namespace trevix::test
