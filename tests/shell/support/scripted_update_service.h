#pragma once

// A scripted native update service on a channel hub: it answers the update methods with its
// snapshot map, moving through phases the way the native service does for an offered release,
// and sends events when a test asks. Tests change `state`, set `failures` per method, or hold
// the replies of a method until they release them.

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class ScriptedUpdateService {
 public:
  static constexpr const char* kFeed = "https://updates.trevix.example/appcast.xml";

  explicit ScriptedUpdateService(ChannelHub& hub) : m_hub(hub) {
    hub.setMethodHandler("quessan/updates", [this](std::string method, Value arguments) {
      return answer(std::move(method), std::move(arguments));
    });
    hub.setEventStreamHandler("quessan/update_events",
                              EventStreamHandler{[this](Value, EventSink sink) {
                                                   m_sink = sink;
                                                   sink.success(state);
                                                 },
                                                 [this](Value) { m_sink.reset(); }});
  }
  ~ScriptedUpdateService() {
    m_hub.setMethodHandler("quessan/updates", nullptr);
    m_hub.setEventStreamHandler("quessan/update_events", std::nullopt);
  }

  static Value runningSnapshot(std::string version = "1.4.0", std::string build = "140") {
    return Value{{"supported", true},
                 {"available", false},
                 {"phase", "idle"},
                 {"channel", "stable"},
                 {"canCheckForUpdates", true},
                 {"sessionInProgress", false},
                 {"automaticallyChecksForUpdates", false},
                 {"automaticallyDownloadsUpdates", false},
                 {"installOnQuit", false},
                 {"currentVersion", std::move(version)},
                 {"currentBuildNumber", std::move(build)},
                 {"feedUrl", kFeed},
                 {"eventAtIso8601", "2027-01-15T10:00:00.000000Z"}};
  }

  // The release the feed offers; a check selects it.
  void offer(std::string version, std::string build, std::string channel = "stable") {
    m_offer = Value{{"updateVersion", std::move(version)},
                    {"updateBuildNumber", std::move(build)},
                    {"updateChannel", std::move(channel)}};
  }
  // The offered release, already selected and in `phase`.
  void select(std::string version, std::string build, std::string phase) {
    offer(std::move(version), std::move(build));
    state.update(*m_offer);
    state["available"] = true;
    state["phase"] = std::move(phase);
  }
  void sendEvent(Value event) const {
    if (m_sink) m_sink->success(std::move(event));
  }
  void sendError(const ChannelError& error) const {
    if (m_sink) m_sink->error(error);
  }
  // Replies of `method` wait until the returned completer completes.
  Completer<void> hold(const std::string& method) {
    Completer<void> release;
    m_holds[method] = release;
    return release;
  }

  Value state = runningSnapshot();
  std::vector<std::string> calls;
  std::vector<Value> received;  // each call's arguments
  std::map<std::string, ChannelError> failures;
  // A reply replacing the snapshot map (for malformed answers).
  std::map<std::string, Value> replies;

 private:
  QCoro::Task<Value> answer(std::string method, Value arguments) {
    calls.push_back(method);
    received.push_back(arguments);
    if (const auto hold = m_holds.find(method); hold != m_holds.end()) {
      const Future<void> released = hold->second.future();
      co_await released;
    }
    if (const auto failure = failures.find(method); failure != failures.end()) {
      throw failure->second;
    }
    // Copies: QCoro's co_return moves from an lvalue.
    if (const auto reply = replies.find(method); reply != replies.end()) {
      co_return Value(reply->second);
    }
    move(method, arguments);
    // The native service reports every change on its event channel as well.
    if (method != "status") sendEvent(state);
    co_return Value(state);
  }

  void move(const std::string& method, const Value& arguments) {
    if (method == "configure") {
      state["channel"] = arguments.value("channel", "stable");
    } else if (method == "check") {
      // Without an offer the check keeps looking.
      state["phase"] = "checking";
      if (m_offer) {
        state.update(*m_offer);
        state["available"] = true;
        state["phase"] = "updateAvailable";
      }
    } else if (method == "download") {
      if (state.value("available", false)) state["phase"] = "downloaded";
    } else if (method == "install") {
      state["phase"] = "installing";
    } else if (method == "installOnQuit") {
      state["phase"] = "readyToInstall";
      state["installOnQuit"] = true;
    } else if (method == "defer") {
      state["phase"] = "deferred";
    } else if (method == "discard") {
      for (const char* key : {"updateVersion", "updateBuildNumber", "updateChannel"}) {
        state.erase(key);
      }
      state["available"] = false;
      state["phase"] = "idle";
      m_offer.reset();
    }
  }

  ChannelHub& m_hub;
  std::optional<EventSink> m_sink;
  std::optional<Value> m_offer;
  std::map<std::string, Completer<void>> m_holds;
};

}  // namespace trevix::test
