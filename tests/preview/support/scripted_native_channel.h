#pragma once

// A native handler of one method channel for the preview tests: it records each call and answers
// by the test's script; a script that gives none leaves the call unanswered.

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix::test {

struct ScriptedNative {
  ScriptedNative(ChannelHub& hub, std::string channel) {
    hub.setMethodHandler(std::move(channel),
                         [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                           calls.push_back({method, arguments});
                           if (!answer) {
                             const Future<Value> never = silence.future();
                             co_return co_await never;
                           }
                           co_return answer(method, arguments);
                         });
  }
  struct Call {
    std::string method;
    Value arguments;
  };
  std::vector<Call> calls;
  std::function<Value(const std::string&, const Value&)> answer;
  Completer<Value> silence;
};

}  // namespace trevix::test
