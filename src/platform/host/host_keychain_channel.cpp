#include "platform/host/host_keychain_channel.h"

#include "base/async/single_flight.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/host/host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"

#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace trevix {

namespace {

// The keyring statuses the failures carry where the keyring gave none of its own.
constexpr int kStatusItemNotFound = -25300;
constexpr int kStatusDuplicateItem = -25299;
constexpr int kStatusDecode = -26275;

[[noreturn]] void failWith(const char* code, const char* message) {
  throw ChannelError(code, message);
}

[[noreturn]] void failWithStatus(const char* code, const char* message, int status) {
  throw ChannelError(code, message, Value(status));
}

[[noreturn]] void failRead(int status) {
  failWithStatus("keychain_host_proof_read_failed",
                 "The Mac host proof could not be read from Keychain.", status);
}

[[noreturn]] void failWrite(int status) {
  failWithStatus("keychain_host_proof_write_failed",
                 "The Mac host proof could not be stored in Keychain.", status);
}

// The stored proof, none when there is no item; throws for a failed read or a stored value that
// is not UTF-8 text of the proof's form.
QCoro::Task<std::optional<std::string>> readHostProof(std::shared_ptr<HostSecretStore> store) {
  const SecretRead read = co_await store->read(kHostProofAccount);
  if (read.keyringMissing) {
    throw ChannelError(kHostKeyringMissingCode, read.error, Value{{"status", read.status}});
  }
  if (read.kind == SecretRead::Kind::Missing) co_return std::nullopt;
  if (read.kind == SecretRead::Kind::Failed) failRead(read.status);
  if (!text::isValidUtf8(read.value) || !RivuIdentifierGenerator::isExactHostProof(read.value)) {
    failWithStatus("invalid_keychain_host_proof", "The Keychain Mac host proof is invalid.",
                   kStatusDecode);
  }
  co_return read.value;
}

// An owner-only lock file, made before the lock opens it.
std::filesystem::path ownerOnlyLockFile(std::filesystem::path path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return path;
}

// Read, add when absent and read back, as one step under the lock when there is one. A stored
// proof always wins; an existing item is never replaced.
QCoro::Task<std::string> resolveHostProof(std::shared_ptr<HostSecretStore> store,
                                          std::filesystem::path lockFile, std::string candidate) {
  std::optional<FileLock> lock;
  if (!lockFile.empty()) lock = co_await FileLock::lock(ownerOnlyLockFile(std::move(lockFile)));
  if (std::optional<std::string> stored = co_await readHostProof(store)) co_return *stored;

  const SecretAdd added = co_await store->add(kHostProofAccount, candidate);
  if (added.kind == SecretAdd::Kind::Failed) failWrite(added.status);
  if (std::optional<std::string> stored = co_await readHostProof(store)) co_return *stored;
  if (added.kind == SecretAdd::Kind::Duplicate) failWrite(kStatusDuplicateItem);
  failWithStatus("keychain_host_proof_read_after_write_failed",
                 "The stored Mac host proof could not be read.", kStatusItemNotFound);
}

struct Resolutions {
  std::weak_ptr<HostSecretStore> store;
  std::filesystem::path lockFile;
  SingleFlight<std::string> flight;
};

// Checks the call and starts its resolution, which holds the store until it ends; a call made
// while another resolves gets that one's proof: the first stored wins anyway.
Future<std::string> startResolution(Resolutions& resolutions, const std::string& method,
                                    const Value& arguments) {
  std::shared_ptr<HostSecretStore> store = resolutions.store.lock();
  if (!store)
    failWith("host_keychain_unavailable", "The Mac host Keychain service is unavailable.");
  if (method != HostKeychainChannel::kResolveHostProof) throw MethodNotImplemented();
  std::string candidate;
  if (arguments.is_object() && arguments.contains("candidate") &&
      arguments["candidate"].is_string()) {
    candidate = arguments["candidate"].get<std::string>();
  }
  if (!RivuIdentifierGenerator::isExactHostProof(candidate)) {
    failWith("invalid_candidate_host_proof", "The candidate Mac host proof is invalid.");
  }
  return resolutions.flight.run(
      "host-proof", [store = std::move(store), lockFile = resolutions.lockFile,
                     candidate = std::move(candidate)]() mutable {
        return resolveHostProof(std::move(store), std::move(lockFile), std::move(candidate));
      });
}

// A free coroutine: the handler's captures must not be read after a suspension.
QCoro::Task<Value> handle(std::shared_ptr<Resolutions> resolutions, std::string method,
                          Value arguments) {
  Future<std::string> resolved = startResolution(*resolutions, method, arguments);
  try {
    const std::string proof = co_await resolved;
    co_return Value(proof);
  } catch (const ChannelError&) {
    throw;
  } catch (...) {
    failWith("host_keychain_failure", "The Mac host proof could not be resolved.");
  }
}

}  // namespace

void HostKeychainChannel::registerOn(ChannelHub& hub, std::weak_ptr<HostSecretStore> store,
                                     std::filesystem::path lockFile) {
  auto resolutions = std::make_shared<Resolutions>();
  resolutions->store = std::move(store);
  resolutions->lockFile = std::move(lockFile);
  hub.setMethodHandler(kChannel, [resolutions](std::string method, Value arguments) {
    return handle(resolutions, std::move(method), std::move(arguments));
  });
}

}  // namespace trevix
