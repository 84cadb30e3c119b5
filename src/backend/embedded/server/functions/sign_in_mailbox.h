#pragma once

// How a sign-in code reaches its address. The embedded backend runs inside the user's own
// process and sends no mail: it leaves each message in an owner-only mailbox folder of its data
// folder and names the address and the message's file (never the code) in one line on standard
// error.

#include "base/time.h"

#include <filesystem>
#include <iosfwd>
#include <string>

namespace trevix {

class SignInCodeDelivery {
 public:
  virtual ~SignInCodeDelivery() = default;
  // Throws BackendError when the message cannot be handed on.
  virtual void deliver(const std::string& address, const std::string& code, Instant expiresAt) = 0;
};

class MailboxSignInCodeDelivery final : public SignInCodeDelivery {
 public:
  static constexpr const char* kFolderName = "mailbox";

  // `log` receives the one line per message; it must outlive the delivery.
  explicit MailboxSignInCodeDelivery(std::filesystem::path folder, std::ostream& log);

  void deliver(const std::string& address, const std::string& code, Instant expiresAt) override;

  const std::filesystem::path& folder() const { return m_folder; }

 private:
  std::filesystem::path m_folder;
  std::ostream& m_log;
};

}  // namespace trevix
