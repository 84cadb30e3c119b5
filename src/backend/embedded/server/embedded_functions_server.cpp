/*
 * Runs backend functions: callables are looked up by name and awaited, and triggers run as
 * background work after document or realtime writes. A registry handed to each module fills the
 * handler map and the trigger list. Handlers registered with a context get a fresh one, which is
 * committed after the handler finishes, together with a ledger record when the callable is
 * idempotent. Whatever a handler throws leaves call() as a CallableError. Triggers run detached on
 * copies of what they need, each with its own backend context and commit.
 */
#include "backend/embedded/server/embedded_functions_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "base/async/launch.h"
#include "base/async/post.h"

#include <set>
#include <utility>

namespace trevix {

namespace {

// `count` must not exceed the number of segments, as nothing checks it. Segments a, b, c with a
// count of 2 give "a/b", and a count of 0 gives an empty path.
std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + segments[i];
  return path;
}

std::size_t segmentCount(std::string_view pattern) {
  return static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '/')) + 1;
}

// The locations with as many segments as `depth` that a write at `written` (storing `value`
// there) may have changed: the one above it, or those inside its value.
void changedLocations(const std::vector<std::string>& written, const BackendValue& value,
                      std::size_t depth, std::vector<std::string>& prefix,
                      std::set<std::string>& found) {
  // Deep enough. With a, b written, depth 1 stops at "a" without looking at the value, while depth
  // 3 over a map with keys x and y goes on to find "a/b/x" and "a/b/y".
  if (prefix.size() >= depth) {
    found.insert(joined(prefix, depth));
    return;
  }
  // Walks down the written path first; `value` belongs to its end, so it is passed on unopened
  // until the prefix has reached it.
  if (prefix.size() < written.size()) {
    prefix.push_back(written[prefix.size()]);
    changedLocations(written, value, depth, prefix, found);
    prefix.pop_back();
    return;
  }
  // Above the wanted depth, anything but a map has no children to descend into and adds no
  // location.
  if (value.kind() != BackendValue::Kind::Map) return;
  for (const auto& [key, child] : value.asMap()) {
    prefix.push_back(key);
    changedLocations(written, child, depth, prefix, found);
    prefix.pop_back();
  }
}

}  // namespace

void FunctionRegistry::addCallable(std::string name, ContextHandler handler,
                                   CallableOptions options) {
  // The handler is stored in the server's own map, so a shared pointer here would keep the server
  // alive forever. The server must already be owned by a shared_ptr when modules are installed, or
  // this stays empty and the callable answers "unavailable".
  std::weak_ptr<EmbeddedFunctionsServer> weak = m_server.weak_from_this();
  m_server.registerHandler(
      std::move(name), [weak, handler = std::move(handler), options](CallableRequest request) {
        auto server = weak.lock();
        if (!server) {
          throw CallableError(std::string(backend_code::kUnavailable), "The backend closed.");
        }
        return server->runContextHandler(handler, options, std::move(request));
      });
}

void FunctionRegistry::onDocumentWrite(std::string pattern, DocumentTrigger trigger) {
  // The handler left empty marks the kind of trigger: documentsChanged() and realtimeWritten()
  // each skip entries without their own.
  m_server.m_triggers.push_back({std::move(pattern), std::move(trigger), {}});
}

void FunctionRegistry::onRealtimeWrite(std::string pattern, RealtimeTrigger trigger) {
  m_server.m_triggers.push_back({std::move(pattern), {}, std::move(trigger)});
}

void FunctionRegistry::setTurnLeaseHolder(TurnLeaseHolder holder) {
  m_server.m_turnLeaseHolder = std::move(holder);
}

std::function<std::unique_ptr<ServerContext>()> FunctionRegistry::backendContexts() const {
  // Copies the parts, so the factory does not refer to the server itself. It gives null when there
  // are no documents or no clock, which callers must check.
  return [parts = m_server.m_parts]() -> std::unique_ptr<ServerContext> {
    if (!parts.documents || !parts.clock) return nullptr;
    ServerCaller caller;
    caller.backend = true;
    return std::make_unique<ServerContext>(parts, std::move(caller));
  };
}

EmbeddedFunctionsServer::EmbeddedFunctionsServer(const std::string& ledgerPath)
    : m_ledger(std::make_shared<IdempotencyLedger>(ledgerPath)) {}

// The ledger shares the given database, so that its records can be part of the same transaction as
// a handler's writes. It replaces any ledger already set in `parts`.
EmbeddedFunctionsServer::EmbeddedFunctionsServer(SqliteDatabase& database, ServerParts parts)
    : m_ledger(std::make_shared<IdempotencyLedger>(database)), m_parts(std::move(parts)) {
  m_parts.ledger = m_ledger;
}

EmbeddedFunctionsServer::~EmbeddedFunctionsServer() = default;

void EmbeddedFunctionsServer::registerHandler(std::string name, CallableHandler handler) {
  // Registering a name again replaces the earlier handler.
  m_handlers[std::move(name)] = std::move(handler);
}

void EmbeddedFunctionsServer::registerIdempotentHandler(std::string name, CallableHandler handler) {
  registerHandler(std::move(name), idempotentHandler(m_ledger, std::move(handler)));
}

void EmbeddedFunctionsServer::install(const FunctionModule& module,
                                      const FunctionEnvironment& environment) {
  // The registry lives for this call alone, so a module must not keep a reference to it.
  FunctionRegistry registry(*this, environment);
  module(registry);
}

QCoro::Task<Value> EmbeddedFunctionsServer::runContextHandler(ContextHandler handler,
                                                              CallableOptions options,
                                                              CallableRequest request) {
  // Holds the server until the coroutine ends, even if its owner lets go while the handler is
  // suspended.
  auto self = shared_from_this();
  auto context = std::make_shared<ServerContext>(m_parts, request.caller);
  // Tasks and callables are named before they are awaited: temporaries inside a co_await
  // expression are not safe with every compiler we build with.
  if (!options.idempotent) {
    QCoro::Task<Value> work = handler(*context, std::move(request.data));
    Value answer = co_await std::move(work);
    // Reached only when the handler returned; one that throws skips the commit.
    context->commit();
    co_return answer;
  }
  // Built before the request's data is moved away below, since the idempotency key is read from
  // it. The callable's name and the owner are part of the key, so the same client key under
  // another name or owner is a separate entry.
  const IdempotencyLedger::Key key{request.name, ledgerOwner(request.caller),
                                   requiredIdempotencyKey(request.data)};
  // Shared because a std::function must be copyable. The value is moved out when `run` is called,
  // so `run` is good for one call.
  auto data = std::make_shared<Value>(std::move(request.data));
  std::function<QCoro::Task<Value>()> run = [handler, context, data] {
    return handler(*context, std::move(*data));
  };
  std::function<void(const Value&)> keep = [ledger = m_ledger, context, key](const Value& answer) {
    // The record commits with the handler's writes, or neither does.
    context->commit([&] { ledger->record(key, answer); });
  };
  QCoro::Task<Value> work = runIdempotent(m_ledger, key, std::move(run), std::move(keep));
  co_return co_await std::move(work);
}

QCoro::Task<Value> EmbeddedFunctionsServer::call(std::string name, Value data,
                                                 std::optional<std::string> uid) {
  ServerCaller caller;
  caller.uid = std::move(uid);
  return call(std::move(name), std::move(data), std::move(caller));
}

QCoro::Task<Value> EmbeddedFunctionsServer::call(std::string name, Value data,
                                                 ServerCaller caller) {
  const auto it = m_handlers.find(name);
  if (it == m_handlers.end()) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "No callable is named \"" + name + "\".");
  }
  // A copy: the registry may change while the handler runs.
  const CallableHandler handler = it->second;
  std::exception_ptr failure;
  try {
    // The uid travels both on its own and inside `caller`, so it is copied before `caller` is
    // moved.
    std::optional<std::string> uid = caller.uid;
    QCoro::Task<Value> work =
        handler(CallableRequest{name, std::move(data), std::move(uid), std::move(caller)});
    co_return co_await std::move(work);
  } catch (const CallableError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Sorts what is not yet a CallableError: a BackendError keeps its code and message, anything
    // else becomes "internal" without its own text. The original exception goes along as the cause
    // in both cases.
    std::rethrow_exception(failure);
  } catch (const BackendError& error) {
    throw CallableError(error.code(), error.message(), nullptr, failure);
  } catch (...) {
    throw CallableError(std::string(backend_code::kInternal), "internal", nullptr, failure);
  }
}

void EmbeddedFunctionsServer::documentsChanged(const std::vector<CommittedChange>& changes) {
  for (const auto& trigger : m_triggers) {
    if (!trigger.onDocument) continue;
    for (const auto& change : changes) {
      if (!AccessRules::match(trigger.pattern, change.path)) continue;
      // After the current event: the commit that called us finishes first.
      launch(
          [parts = m_parts, run = trigger.onDocument, change]() -> QCoro::Task<void> {
            co_await afterCurrentEvent();
            ServerContext context(parts, ServerCaller{{}, {}, {}, {}, true});
            QCoro::Task<void> work = run(context, change);
            co_await std::move(work);
            context.commit();
          },
          "run the backend's work after a document change");
    }
  }
}

void EmbeddedFunctionsServer::realtimeWritten(const std::vector<std::vector<std::string>>& paths) {
  for (const auto& trigger : m_triggers) {
    if (!trigger.onRealtime) continue;
    const std::size_t depth = segmentCount(trigger.pattern);
    // A set, so a location touched by several paths runs a trigger once: writes at "a/b" and "a/c"
    // give a one-segment pattern the single location "a".
    std::set<std::string> locations;
    for (const auto& written : paths) {
      // Reads back what is stored now, so the writes must already be applied when this is called.
      const BackendValue value =
          m_parts.realtime
              ->get(RealtimeReference(joined(written, written.size())), RealtimeCaller::backend())
              .stored;
      std::vector<std::string> prefix;
      changedLocations(written, value, depth, prefix, locations);
    }
    for (const auto& location : locations) {
      // The locations so far agree with the pattern in depth alone; their names are compared here.
      if (!AccessRules::match(trigger.pattern, location)) continue;
      launch(
          [parts = m_parts, run = trigger.onRealtime, location]() -> QCoro::Task<void> {
            co_await afterCurrentEvent();
            ServerContext context(parts, ServerCaller{{}, {}, {}, {}, true});
            // Read when the run starts, not when the write happened, so the trigger sees later
            // writes to the location too.
            BackendValue value = context.realtimeGet(location);
            QCoro::Task<void> work = run(context, location, std::move(value));
            co_await std::move(work);
            context.commit();
          },
          "run the backend's work after a realtime change");
    }
  }
}

}  // namespace trevix
