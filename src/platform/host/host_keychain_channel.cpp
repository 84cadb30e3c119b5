#include "platform/host/host_keychain_channel.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/text.h"
#include "platform/host/host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"

namespace trevix {

namespace {

[[noreturn]] void failWith(const char* code, const char* message, int status = 0) {
  throw ChannelError(code, message, Value{{"status", status}});
}

// The stored proof when its bytes are UTF-8 text of the proof's form.
std::string requireStoredProof(const SecretRead& read) {
  if (!text::isValidUtf8(read.value) || !RivuIdentifierGenerator::isExactHostProof(read.value)) {
    failWith("invalid_keychain_host_proof", "The Keychain Mac host proof is invalid.");
  }
  return read.value;
}

// `store` is null once the service has gone; the call holds it until it ends.
QCoro::Task<Value> resolveHostProof(std::shared_ptr<HostSecretStore> store, Value arguments) {
  std::string candidate;
  if (arguments.is_object() && arguments.contains("candidate") &&
      arguments["candidate"].is_string()) {
    candidate = arguments["candidate"].get<std::string>();
  }
  if (!RivuIdentifierGenerator::isExactHostProof(candidate)) {
    failWith("invalid_candidate_host_proof", "The candidate Mac host proof is invalid.");
  }
  if (!store)
    failWith("host_keychain_unavailable", "The Mac host Keychain service is unavailable.");

  const SecretRead first = co_await store->read(kHostProofAccount);
  if (first.keyringMissing) {
    throw ChannelError(kHostKeyringMissingCode, first.error, Value{{"status", first.status}});
  }
  if (first.kind == SecretRead::Kind::Failed) {
    failWith("keychain_host_proof_read_failed",
             "The Mac host proof could not be read from Keychain.", first.status);
  }
  if (first.kind == SecretRead::Kind::Found) co_return requireStoredProof(first);

  const SecretAdd added = co_await store->add(kHostProofAccount, candidate);
  if (added.kind == SecretAdd::Kind::Failed) {
    failWith("keychain_host_proof_write_failed",
             "The Mac host proof could not be stored in Keychain.", added.status);
  }
  const SecretRead after = co_await store->read(kHostProofAccount);
  if (after.kind == SecretRead::Kind::Found) co_return requireStoredProof(after);
  if (added.kind == SecretAdd::Kind::Duplicate) {
    // Another writer was first, yet its item cannot be read.
    failWith("keychain_host_proof_write_failed",
             "The Mac host proof could not be stored in Keychain.", after.status);
  }
  if (after.kind == SecretRead::Kind::Failed) {
    failWith("keychain_host_proof_read_failed",
             "The Mac host proof could not be read from Keychain.", after.status);
  }
  failWith("keychain_host_proof_read_after_write_failed",
           "The stored Mac host proof could not be read.");
}

// A free coroutine: the handler's captures must not be read after a suspension.
QCoro::Task<Value> handle(std::shared_ptr<HostSecretStore> store, std::string method,
                          Value arguments) {
  if (method != HostKeychainChannel::kResolveHostProof) throw MethodNotImplemented();
  try {
    co_return co_await resolveHostProof(std::move(store), std::move(arguments));
  } catch (const ChannelError&) {
    throw;
  } catch (...) {
    failWith("host_keychain_failure", "The Mac host proof could not be resolved.");
  }
}

}  // namespace

void HostKeychainChannel::registerOn(ChannelHub& hub,
                                         std::weak_ptr<HostSecretStore> store) {
  hub.setMethodHandler(kChannel, [store](std::string method, Value arguments) {
    return handle(store.lock(), std::move(method), std::move(arguments));
  });
}

}  // namespace trevix
