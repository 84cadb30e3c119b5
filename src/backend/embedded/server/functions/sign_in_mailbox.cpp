#include "backend/embedded/server/functions/sign_in_mailbox.h"

#include "backend/embedded/shared/owner_only_file.h"
#include "base/crypto.h"

#include <cstdio>
#include <ostream>
#include <utility>

namespace trevix {

MailboxSignInCodeDelivery::MailboxSignInCodeDelivery(std::filesystem::path folder,
                                                     std::ostream& log)
    : m_folder(std::move(folder)), m_log(log) {}

void MailboxSignInCodeDelivery::deliver(const std::string& address, const std::string& code,
                                        Instant expiresAt) {
  ensurePrivateFolder(m_folder);
  // Names sort by expiry, so the newest message of an address comes last.
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%020lld",
                static_cast<long long>(expiresAt.microsecondsSinceEpoch()));
  const std::string name = std::string(stamp) + "-" + toHex(secureRandomBytes(6)) + ".eml";
  const std::string message = "To: " + address +
                              "\nSubject: Your Trevix Rivu sign-in code\n\nYour code is " + code +
                              ". It expires at " + expiresAt.toIso8601() + ".\n";
  writeOwnerOnlyFile(m_folder / name, message);
  // Where the message went, never the code: logs are read and kept by more than the user.
  m_log << "Trevix Rivu sign-in code for " << address << " written to " << (m_folder / name).string()
        << std::endl;
}

}  // namespace trevix
