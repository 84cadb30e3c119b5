// A client of a `trevix-backend` server for tests on another process: it reads one JSON command
// per line from standard input and writes one JSON event per line to standard output.
//
//   trevix_backend_client <ws-url>
//
// Commands: {"op":"signIn","token":T}, {"op":"set","path":P,"data":{...}},
// {"op":"listen","path":P}, {"op":"realtimeSet","path":P,"value":V},
// {"op":"realtimeListen","path":P}, {"op":"quit"}. Events: {"event":"ready"},
// {"event":"signedIn","uid":U}, {"event":"written","path":P}, {"event":"document","path":P,
// "data":D|null, "pending":B}, {"event":"realtime","path":P,"value":V},
// {"event":"error","op":O,"code":C}.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/embedded/network/remote_backend.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/value.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using trevix::Value;

// The flush matters when standard output is a pipe: it is then block-buffered, and a reader
// waiting for this event could wait until the buffer fills or the process ends.
void emit(const Value& event) {
  std::printf("%s\n", event.dump().c_str());
  std::fflush(stdout);
}

// Rethrows the stored exception to recover its type, so the pointer must not be null. A
// trevix::Error supplies its own code; anything else is swallowed and reported as "unknown".
void reportError(const std::string& op, std::exception_ptr error) {
  std::string code = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const trevix::Error& failure) {
    code = failure.code();
  } catch (...) {
  }
  emit({{"event", "error"}, {"op", op}, {"code", code}});
}

// Turns commands into backend calls. Listen commands leave a registration here that keeps
// reporting; one-shot commands run as coroutines that emit a single event when done.
class Client {
 public:
  explicit Client(std::shared_ptr<trevix::Backend> backend) : m_backend(std::move(backend)) {}

  // Expects a JSON object. A listen command without a path throws out of this method to the
  // caller, while the same mistake in a one-shot command surfaces through the launch error
  // handler.
  void run(const Value& command) {
    const std::string op = command.value("op", "");
    if (op == "quit") {
      // Drops the registrations while the backend is still held, before asking the event loop to
      // end.
      m_listeners.clear();
      QCoreApplication::quit();
      return;
    }
    if (op == "listen") {
      const std::string path = command.at("path").get<std::string>();
      // The registration is stored so that it outlives this call. The callbacks run later, so path
      // is captured by value.
      m_listeners.push_back(m_backend->documents().listen(
          trevix::DocumentReference(path), trevix::ListenOptions{},
          [path](const trevix::DocumentSnapshot& snapshot) {
            // A document that does not exist is reported with null data, not as an error.
            emit({{"event", "document"},
                  {"path", path},
                  {"data", snapshot.exists() ? trevix::toValue(snapshot.data()) : Value()},
                  {"pending", snapshot.metadata().hasPendingWrites}});
          },
          [](const trevix::BackendError& error) {
            reportError("listen", std::make_exception_ptr(error));
          }));
      return;
    }
    if (op == "realtimeListen") {
      const std::string path = command.at("path").get<std::string>();
      m_listeners.push_back(m_backend->realtime().listenValue(
          trevix::RealtimeReference(path),
          [path](const trevix::RealtimeSnapshot& snapshot) {
            emit({{"event", "realtime"},
                  {"path", path},
                  {"value", trevix::toValue(snapshot.value())}});
          },
          [](const trevix::BackendError& error) {
            reportError("realtimeListen", std::make_exception_ptr(error));
          }));
      return;
    }
    // The task is not awaited here, so a sender that needs one command finished before the next
    // should wait for its event.
    trevix::launch(perform(m_backend, op, command),
                   [op](std::exception_ptr error) { reportError(op, std::move(error)); });
  }

 private:
  // Static and with parameters by value on purpose: the coroutine frame owns its copies, so after
  // a suspension it depends neither on the Client nor on the command object of the input loop.
  static QCoro::Task<void> perform(std::shared_ptr<trevix::Backend> backend, std::string op,
                                   Value command) {
    if (op == "signIn") {
      const trevix::AuthUser user = co_await backend->authentication().signInWithCustomToken(
          command.at("token").get<std::string>());
      emit({{"event", "signedIn"}, {"uid", user.uid}});
    } else if (op == "set") {
      const std::string path = command.at("path").get<std::string>();
      co_await backend->documents().set(trevix::DocumentReference(path),
                                        trevix::documentDataFromValue(command.at("data")));
      // Reached only when the awaited write succeeds; a failure throws past it and becomes an
      // error event instead.
      emit({{"event", "written"}, {"path", path}});
    } else if (op == "realtimeSet") {
      const std::string path = command.at("path").get<std::string>();
      co_await backend->realtime().set(trevix::RealtimeReference(path),
                                       trevix::fromValue(command.at("value")));
      emit({{"event", "written"}, {"path", path}});
    } else {
      emit({{"event", "error"}, {"op", op}, {"code", "unknown-command"}});
    }
  }

  std::shared_ptr<trevix::Backend> m_backend;
  // Declared after the backend, so on destruction the registrations go first.
  std::vector<std::unique_ptr<trevix::ListenerRegistration>> m_listeners;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: trevix_backend_client <ws-url>\n");
    return 64;
  }
  trevix::SystemClock clock;
  auto client = std::make_unique<Client>(trevix::connectRemoteBackend(argv[1], clock));
  // Holds input that has no newline yet. A command split over two reads stays here until its end
  // arrives.
  std::string buffer;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char chunk[4096];
    const ssize_t read = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (read <= 0) {
      // End of input and a read error both stop the client. The notifier is disabled because a
      // descriptor at its end stays readable and would keep firing.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    buffer.append(chunk, std::size_t(read));
    // One read may bring several commands, so every complete line is taken out before returning to
    // the event loop.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // Parsing is told not to throw, so bad text falls into the check below, as does valid JSON
      // that is not an object, such as an array.
      const Value command = Value::parse(line, nullptr, false);
      if (!command.is_object()) {
        emit({{"event", "error"}, {"op", ""}, {"code", "malformed-command"}});
        continue;
      }
      try {
        client->run(command);
      } catch (...) {
        reportError(command.value("op", ""), std::current_exception());
      }
    }
  });
  // Input is read only once the event loop runs, so this is the first event a reader sees.
  emit({{"event", "ready"}});
  const int code = QCoreApplication::exec();
  // Releases the client and its listeners while the application object and the clock still exist.
  client.reset();
  return code;
}
