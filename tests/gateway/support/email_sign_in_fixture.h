#pragma once

// A test on the embedded backend with the gateways of sign-in by e-mail code, which reads the
// codes as the user would: from the newest message to an address in the backend's mailbox.

#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_email_otp_gateway_impl.h"
#include "support/embedded_backend_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace trevix::test {

// The code in the newest message to `address` in a backend's mailbox folder; fails the test when
// there is none.
inline std::string mailedCodeIn(const std::filesystem::path& mailbox, const std::string& address) {
  std::vector<std::filesystem::path> messages;
  for (const auto& entry : std::filesystem::directory_iterator(mailbox)) {
    messages.push_back(entry.path());
  }
  std::sort(messages.begin(), messages.end());
  const std::regex code("Your code is ([0-9]{6})\\.");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string message = readFile(*it);
    std::smatch match;
    if (message.find("To: " + address + "\n") == 0 && std::regex_search(message, match, code)) {
      return match[1];
    }
  }
  ADD_FAILURE() << "no message to " << address;
  return {};
}

class EmailSignInTest : public EmbeddedBackendTest {
 protected:
  EmailSignInTest() = default;
  explicit EmailSignInTest(const EmbeddedBackendConfiguration& configuration)
      : EmbeddedBackendTest(configuration) {}

  std::string mailedCode(const std::string& address) {
    return mailedCodeIn(server->mailboxFolder(), address);
  }

  static constexpr const char* kDevice = "0123456789abcdef01234567";
  static constexpr const char* kAddress = "alice@example.com";

  std::shared_ptr<AuthGatewayImpl> auth =
      AuthGatewayImpl::create(backend->services().authentication);
  RivuEmailOtpGatewayImpl gateway{auth, backend->services().functions};
};

}  // namespace trevix::test
