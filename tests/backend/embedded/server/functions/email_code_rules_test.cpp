/*
 * Checks the rules behind emailed sign-in codes, and then the delivery that writes each code to a
 * mailbox folder. The rules are plain functions: an address is normalised, a code is drawn and
 * turned into a digest, and a challenge holding that digest is judged against what was typed at a
 * given instant. Time is passed in as a value, so expiry can be tested to the millisecond. The
 * mailbox test is the one that touches the disk, inside a temporary folder.
 */
#include "backend/embedded/server/functions/email_code_rules.h"

#include "backend/embedded/server/functions/sign_in_mailbox.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

namespace trevix {
namespace {

using namespace email_code;

TEST(EmailCodeRulesTest, AddressesAreNormalisedOrRefused) {
  const struct {
    const char* typed;
    std::optional<std::string> normal;
  } cases[] = {
      {"  Alice@Example.COM ", "alice@example.com"},
      {"a.b+tag@mail.example.org", "a.b+tag@mail.example.org"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"alice", std::nullopt},
      {"@example.com", std::nullopt},
      {"alice@", std::nullopt},
      {"alice@localhost", std::nullopt},
      {"alice@.example.com", std::nullopt},
      {"alice@example.com.", std::nullopt},
      {"alice@example..com", std::nullopt},
      {"a@b@example.com", std::nullopt},
      {"al ice@example.com", std::nullopt},
      {"alice@exa\nmple.com", std::nullopt},
      {"<alice@example.com>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedAddress(c.typed), c.normal) << c.typed;

  // The limit applies to the whole address: 242 letters plus the 12 characters of "@example.com"
  // make 254, which is accepted, and one more letter makes 255, which is refused.
  const std::string longest = std::string(242, 'a') + "@example.com";
  EXPECT_EQ(normalizedAddress(longest), longest);
  EXPECT_EQ(normalizedAddress("a" + longest), std::nullopt);
}

TEST(EmailCodeRulesTest, CodesAreSixDigitsAndKeptOnlyAsADigestOfTheirChallenge) {
  std::set<std::string> seen;
  // The size check also covers codes with leading zeros, which must keep them to stay six
  // characters long.
  for (int i = 0; i < 200; ++i) {
    const std::string code = drawCode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    seen.insert(code);
  }
  // Among a million possible codes 200 draws rarely repeat, so 150 leaves ample slack for chance
  // while a stuck or narrow generator still fails.
  EXPECT_GT(seen.size(), 150u);

  const std::string digest = codeDigest("ch1", "123456");
  EXPECT_EQ(digest.find("123456"), std::string::npos);
  EXPECT_EQ(codeDigest("ch1", "123456"), digest);
  // The challenge id is part of the digest, so the same code under two challenges gives unrelated
  // stored values.
  EXPECT_NE(codeDigest("ch2", "123456"), digest);
  EXPECT_NE(codeDigest("ch1", "123457"), digest);
}

TEST(EmailCodeRulesTest, ATypedCodeIsCheckedInAnOrderThatGivesNothingAway) {
  const Instant now = Instant::fromMillisecondsSinceEpoch(1'800'000'000'000);
  Challenge live{"ch1", "a@b.co", "dev1", codeDigest("ch1", "123456"),
                 now + std::chrono::minutes(5)};
  // Each row changes its own copy of the live challenge, so no case leaks into the next.
  const auto with = [&](auto change) {
    Challenge c = live;
    change(c);
    return c;
  };
  const struct {
    const char* name;
    Challenge challenge;
    std::string address, device, code;
    Verdict verdict;
  } cases[] = {
      {"right", live, "a@b.co", "dev1", "123456", Verdict::accepted},
      {"wrong", live, "a@b.co", "dev1", "654321", Verdict::wrongCode},
      {"last attempt", with([](Challenge& c) { c.attempts = kMaximumAttempts - 1; }), "a@b.co",
       "dev1", "123456", Verdict::accepted},
      {"attempts used", with([](Challenge& c) { c.attempts = kMaximumAttempts; }), "a@b.co", "dev1",
       "123456", Verdict::attemptsUsedUp},
      {"expiry instant", with([&](Challenge& c) { c.expiresAt = now; }), "a@b.co", "dev1", "123456",
       Verdict::expired},
      {"expired before attempts", with([&](Challenge& c) {
         // Attempts are used up and the typed code is wrong as well, yet expiry is reported: it
         // has to be tested before both. The instant of expiry itself already counts as expired.
         c.expiresAt = now;
         c.attempts = kMaximumAttempts;
       }),
       "a@b.co", "dev1", "654321", Verdict::expired},
      {"other device", live, "a@b.co", "dev2", "123456", Verdict::otherRequester},
      {"other address", live, "c@b.co", "dev1", "123456", Verdict::otherRequester},
      {"used", with([](Challenge& c) { c.used = true; }), "a@b.co", "dev1", "123456",
       Verdict::spent},
  };
  // The attempt counter holds the failures so far: at kMaximumAttempts - 1 the right code is still
  // accepted, at kMaximumAttempts even the right code is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.challenge, c.address, c.device, c.code, now), c.verdict) << c.name;
  }

  // A wrong code and a wrong requester share one status, so the status alone does not tell a
  // caller which of them it was.
  const struct {
    Verdict verdict;
    const char* status;
  } statuses[] = {
      {Verdict::spent, "failed-precondition"},   {Verdict::otherRequester, "permission-denied"},
      {Verdict::expired, "deadline-exceeded"},   {Verdict::attemptsUsedUp, "resource-exhausted"},
      {Verdict::wrongCode, "permission-denied"},
  };
  for (const auto& s : statuses) EXPECT_EQ(statusOf(s.verdict), s.status);
}

TEST(SignInMailboxTest, AMessageLandsInAnOwnerOnlyMailboxAndOneLineIsLogged) {
  test::TempDir data;
  std::ostringstream log;
  MailboxSignInCodeDelivery delivery(data / MailboxSignInCodeDelivery::kFolderName, log);
  const Instant expiry = Instant::fromMillisecondsSinceEpoch(1'800'000'600'000);
  delivery.deliver("alice@example.com", "042917", expiry);
  // The second message expires 30 seconds later, and its file name must sort after the first one's
  // for the index-based checks below to hold.
  delivery.deliver("alice@example.com", "555000", expiry + std::chrono::seconds(30));

  namespace fs = std::filesystem;
  // Masks out the owner's bits, so the test demands only that group and others have no access.
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(delivery.folder()).permissions() & others, fs::perms::none);
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(delivery.folder())) {
    messages.push_back(entry.path());
  }
  // A directory iterator gives entries in no set order, so they are sorted before being told apart
  // by index.
  std::sort(messages.begin(), messages.end());
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_EQ(fs::status(message).permissions() & others, fs::perms::none);
  }
  const std::string first = test::readFile(messages[0]);
  EXPECT_NE(first.find("To: alice@example.com\n"), std::string::npos) << first;
  EXPECT_NE(first.find("042917"), std::string::npos);
  EXPECT_NE(first.find(expiry.toIso8601()), std::string::npos);
  EXPECT_NE(test::readFile(messages[1]).find("555000"), std::string::npos);
  // The log says where each message went, and never carries a code.
  EXPECT_EQ(log.str(), "Trevix Rivu sign-in code for alice@example.com written to " +
                           messages[0].string() +
                           "\n"
                           "Trevix Rivu sign-in code for alice@example.com written to " +
                           messages[1].string() + "\n");
  EXPECT_EQ(log.str().find("042917"), std::string::npos);
}

}  // namespace
}  // namespace trevix
