/*
 * Keeps one stable installation UUID in the macOS Keychain, and hands the host proof over to the
 * channel helper. resolve() checks the candidate, reads the stored item, adds the candidate only
 * if there is none, and then reads again. That last read decides the result, so the caller gets
 * what the Keychain holds and not what it proposed. Both commands share one prompt-free
 * environment and wait on the same runner.
 */
#include "platform/host/rivu_mac_os_keychain_host_install_identity_store.h"

#include "base/text.h"
#include "platform/host/host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

namespace {

// The exit code that readIdentity() accepts besides 0, so that a missing item is a normal answer
// and not an error.
constexpr int kItemNotFound = 44;

// The prompt-free environment that the git commands use too.
std::map<std::string, std::string> promptFreeEnvironment() {
  // An askpass program that fails at once gives a refusal where a prompt would wait for ever, and
  // LC_ALL=C keeps messages untranslated.
  return {{"GIT_TERMINAL_PROMPT", "0"},
          {"GCM_INTERACTIVE", "Never"},
          {"GIT_ASKPASS", "/usr/bin/false"},
          {"SSH_ASKPASS", "/usr/bin/false"},
          {"GIT_EDITOR", "/usr/bin/true"},
          {"GIT_SEQUENCE_EDITOR", "/usr/bin/true"},
          {"LC_ALL", "C"}};
}

// A failure message from the command's standard error, its redacted arguments left out.
std::string messageOr(const RivuPlatformCommandResult& result, const char* fallback) {
  // A command can fail without writing to standard error; the fallback keeps the exception's
  // message from being empty.
  std::string shown = result.shownStandardError();
  return shown.empty() ? std::string(fallback) : shown;
}

// Returns nothing only for a missing item; a failed command or a malformed value throws, so
// resolve() does not take either for a first run and add a new identity.
QCoro::Task<std::optional<std::string>> readIdentity(RivuPlatformCommandRunner& runner,
                                                     std::string securityPath) {
  RivuPlatformCommand read("host-install-keychain-read", securityPath,
                           {"find-generic-password", "-a", kInstallIdentityAccount, "-s",
                            kHostInstallKeychainService, "-w"},
                           PlatformCommandSettings()
                               .withAcceptedExitCodes({0, kItemNotFound})
                               .withEnvironment(promptFreeEnvironment())
                               .withRedactStandardOutput(true));
  const RivuPlatformCommandResult result = co_await runner.run(std::move(read));
  if (!result.succeeded()) {
    throw RivuPlatformFoundationException(
        "keychain_install_identity_read_failed",
        messageOr(result, "The host installation identity could not be read from Keychain."));
  }
  if (result.exitCode == kItemNotFound) co_return std::nullopt;
  std::string identity = text::trim(result.standardOutput);
  // The UUID check ignores case, so the value is lower-cased here to give callers one spelling.
  for (char& c : identity) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!RivuIdentifierGenerator::isUuidV4(identity)) {
    throw RivuPlatformFoundationException("invalid_keychain_install_identity",
                                          "The Keychain host installation identity is invalid.");
  }
  co_return identity;
}

}  // namespace

RivuMacOsKeychainHostInstallIdentityStore::RivuMacOsKeychainHostInstallIdentityStore(
    RivuPlatformCommandRunner& runner, MethodChannel keychainChannel, std::string securityPath)
    : m_runner(runner),
      m_channel(std::move(keychainChannel)),
      m_securityPath(std::move(securityPath)) {}

QCoro::Task<std::string> RivuMacOsKeychainHostInstallIdentityStore::resolve(std::string candidate) {
  // The runner and the path are taken out of the object before the first suspension; nothing after
  // it reads a member.
  RivuPlatformCommandRunner& runner = m_runner;
  const std::string securityPath = m_securityPath;
  if (!RivuIdentifierGenerator::isUuidV4(candidate)) {
    throw RivuPlatformFoundationException("invalid_candidate_install_id",
                                          "The candidate host installation identity is invalid.");
  }
  if (auto existing = co_await readIdentity(runner, securityPath)) co_return *existing;
  // The install identity is not a secret (it is sent as the host id), yet it is marked sensitive.
  RivuPlatformCommand add("host-install-keychain-add", securityPath,
                          {"add-generic-password", "-a", kInstallIdentityAccount, "-s",
                           kHostInstallKeychainService, "-w", candidate},
                          PlatformCommandSettings()
                              .withEnvironment(promptFreeEnvironment())
                              .withRedactedArgumentIndexes({6}));
  // The exit code is not tested here. If another process stored its identity first, this add fails
  // on the duplicate, and the read below returns that process's value. The result of the add
  // serves only for the error message.
  const RivuPlatformCommandResult added = co_await runner.run(std::move(add));
  if (auto stored = co_await readIdentity(runner, securityPath)) co_return *stored;
  throw RivuPlatformFoundationException(
      "keychain_install_identity_write_failed",
      messageOr(added, "The host installation identity could not be stored in Keychain."));
}

QCoro::Task<std::string> RivuMacOsKeychainHostInstallIdentityStore::resolveProof(
    std::string candidate) {
  co_return co_await resolveHostProofThroughChannel(m_channel, std::move(candidate));
}

}  // namespace trevix
