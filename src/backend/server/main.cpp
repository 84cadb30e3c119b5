// trevix-backend: serves one data folder of the embedded backend to the applications of a team,
// over WebSocket with object downloads over HTTP on the same port. With --certificate and --key
// it speaks TLS and may listen on any address; without them it listens on loopback only.
//
//   trevix-backend --data <folder> [--listen <address>] [--port <port>]
//                  [--certificate <pem> --key <pem>] [--public-url <url>]
//   trevix-backend --help | --version
//
// The code host that pull requests merge through is read from TREVIX_RIVU_CODE_HOST_API_URL,
// TREVIX_RIVU_CODE_HOST_APP_ID and TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE; without them those
// merges and repository tokens are refused.
//
// Once listening it prints "trevix-backend: serving <folder> at <url>" on standard output.

#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/error.h"

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitCouldNotStart = 69;

constexpr const char* kUsage =
    "usage: trevix-backend --data <folder> [--listen <address>] [--port <port>]\n"
    "                      [--certificate <pem> --key <pem>] [--public-url <url>]\n"
    "       trevix-backend --help | --version\n";

constexpr const char* kCodeHostHelp =
    "\nThe code host that pull requests merge through, and that repository tokens come from:\n"
    "  TREVIX_RIVU_CODE_HOST_API_URL           its API address\n"
    "  TREVIX_RIVU_CODE_HOST_APP_ID            the application's id there\n"
    "  TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE  the application's private key (PEM)\n"
    "Without them those merges and tokens are refused.\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "trevix-backend: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  trevix::EmbeddedBackendConfiguration configuration;
  trevix::BackendSocketServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::printf("trevix-backend serves one data folder of the Trevix Rivu backend to a team.\n%s%s",
                  kUsage, kCodeHostHelp);
      return 0;
    }
    if (flag == "--version") {
      std::printf("trevix-backend %s\n", TREVIX_BACKEND_VERSION);
      return 0;
    }
    if (i + 1 >= argc) return usage("\"" + std::string(flag) + "\" needs a value");
    const std::string value = argv[++i];
    if (flag == "--data") {
      configuration.dataFolder = value;
    } else if (flag == "--listen") {
      options.address = QHostAddress(QString::fromStdString(value));
      if (options.address.isNull()) return usage("\"" + value + "\" is not an IP address");
    } else if (flag == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        return usage("\"" + value + "\" is not a port");
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--certificate") {
      options.certificateFile = value;
    } else if (flag == "--key") {
      options.keyFile = value;
    } else if (flag == "--public-url") {
      options.publicUrl = value;
    } else {
      return usage("unknown option \"" + std::string(flag) + "\"");
    }
  }
  if (!configuration.dataFolder) return usage("--data is required");

  trevix::SystemClock clock;
  std::unique_ptr<trevix::BackendSocketServer> server;
  try {
    configuration.codeHost = trevix::CodeHostSettings::fromEnvironment();
    auto backend = trevix::EmbeddedBackendServer::open(configuration, clock);
    server = trevix::BackendSocketServer::listen(std::move(backend), options, clock);
  } catch (const trevix::Error& error) {
    std::fprintf(stderr, "trevix-backend: %s\n", error.message().c_str());
    return kExitCouldNotStart;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trevix-backend: %s\n", error.what());
    return kExitCouldNotStart;
  }
  std::printf("trevix-backend: serving %s at %s\n", configuration.dataFolder->string().c_str(),
              server->url().c_str());
  std::fflush(stdout);
  const int code = QCoreApplication::exec();
  server.reset();
  return code;
}
