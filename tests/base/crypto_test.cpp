/*
 * Compares hashes, encodings and signatures with fixed published values where there are some, and
 * otherwise with a property such as a round trip, a length or a pattern. Most tests walk a table
 * of cases, with SCOPED_TRACE naming the row that failed. The RSA test makes its keys with OpenSSL
 * and verifies through OpenSSL as well, so the signing code is not checked against itself. Invalid
 * input has to end in an Error with a fixed code, not in an empty or partial result.
 */
#include "base/crypto.h"
#include "base/hmac.h"

#include "base/error.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <regex>
#include <set>

namespace trevix {
namespace {

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  struct Case {
    std::string input;
    std::string sha256;
    std::string md5;
  };
  // The third input is 56 bytes long. Both digests add at least 9 bytes of padding and length,
  // which makes 65 and so needs a second 64-byte block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256Hex(c.input), c.sha256);
    EXPECT_EQ(md5Hex(c.input), c.md5);
    // The raw forms return the digest as bytes, half as long as the hex text: 32 bytes for SHA-256
    // and 16 for MD5.
    EXPECT_EQ(toHex(sha256Raw(c.input)), c.sha256);
    EXPECT_EQ(toHex(md5Raw(c.input)), c.md5);
    EXPECT_EQ(sha256Raw(c.input).size(), 32u);
    EXPECT_EQ(md5Raw(c.input).size(), 16u);
  }
}

// RFC 4231 test cases 1 and 2.
TEST(CryptoTest, HmacSha256MatchesPublishedVectors) {
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // A common prefix is not enough: strings of different length are unequal even when all the
  // shared characters match.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

TEST(CryptoTest, IncrementalSha256OfAMillionAs) {
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  Sha256Hasher hasher;
  // Uneven pieces so that block boundaries fall inside updates.
  const std::string piece(997, 'a');
  std::size_t fed = 0;
  // 1003 pieces of 997 bytes make 999,991, and one more would pass the million. The update after
  // the loop adds the remaining 9 bytes.
  while (fed + piece.size() <= 1'000'000) {
    hasher.update(piece);
    fed += piece.size();
  }
  hasher.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(hasher.finishHex(), expected);
  // Finishing closes the hasher, so later input is an error instead of being silently left out of
  // the digest.
  EXPECT_THROW(hasher.update("more"), Error);

  test::TempDir dir;
  test::writeFile(dir / "big", std::string(1'000'000, 'a'));
  EXPECT_EQ(sha256FileHex(dir / "big"), expected);
  // A file that can't be read must raise an error, because the digest of empty input would look
  // like a valid answer.
  EXPECT_THAT([&] { sha256FileHex(dir / "missing"); }, test::ThrowsCode("file_read_failed"));
}

TEST(CryptoTest, Base64KnownEncodings) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string urlUnpadded;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, the two places where the
  // alphabets differ: "+//+" against "-__-". The explicit lengths matter for the row that begins
  // with a zero byte, which a plain C string would end at once.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\x00\xfb", 2), "APs=", "APs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    // The defaults differ: base64Encode pads, while base64UrlEncode leaves the padding out unless
    // asked for it.
    EXPECT_EQ(base64UrlEncode(c.bytes), c.urlUnpadded);
    EXPECT_EQ(base64UrlDecode(c.urlUnpadded), c.bytes);
    const std::string urlPadded = base64UrlEncode(c.bytes, Base64Padding::Padded);
    EXPECT_EQ(urlPadded.size() % 4, 0u);
    EXPECT_EQ(base64UrlDecode(urlPadded, Base64Padding::Padded), c.bytes);
  }
}

TEST(CryptoTest, Base64UrlRoundTripsEveryLength) {
  // Lengths 0 to 69 pass many times through the three remainders of a division by 3, which decide
  // whether two, one or no padding characters are needed.
  for (std::size_t length = 0; length < 70; ++length) {
    const std::string bytes = secureRandomBytes(length);
    for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
      for (const auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
        EXPECT_EQ(base64Decode(base64Encode(bytes, alphabet, padding), alphabet, padding), bytes);
      }
    }
  }
  // 32 bytes are 256 bits, which take 43 characters of 6 bits. Padding brings that to 44, the next
  // multiple of 4.
  EXPECT_EQ(base64UrlEncode(secureRandomBytes(32)).size(), 43u);
  EXPECT_EQ(base64UrlEncode(secureRandomBytes(32), Base64Padding::Padded).size(), 44u);
}

TEST(CryptoTest, Base64DecodingRejectsInvalidInput) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  // "Zh==" differs from "Zg==" just in bits that belong to no byte. Accepting it would give "f" a
  // second spelling, so the unused bits must be zero. A lone "Z" carries 6 bits, too few for a
  // byte.
  const Case cases[] = {
      {"Zg", Base64Alphabet::Standard, Base64Padding::Padded},           // padding missing
      {"Zg=", Base64Alphabet::Standard, Base64Padding::Padded},          // short padding
      {"Z===", Base64Alphabet::Standard, Base64Padding::Padded},         // too much padding
      {"Zg==", Base64Alphabet::Url, Base64Padding::Unpadded},            // padding not wanted
      {"Z", Base64Alphabet::Url, Base64Padding::Unpadded},               // one dangling character
      {"-__-", Base64Alphabet::Standard, Base64Padding::Padded},         // other alphabet
      {"+//+", Base64Alphabet::Url, Base64Padding::Unpadded},            // other alphabet
      {"Zm9v YmFy", Base64Alphabet::Standard, Base64Padding::Unpadded},  // white space
      {"Zh==", Base64Alphabet::Standard, Base64Padding::Padded},         // stray bits
      {"Zm9=v", Base64Alphabet::Url, Base64Padding::Unpadded},           // padding inside
      {"Zm\xc3\xa9", Base64Alphabet::Url, Base64Padding::Unpadded},      // not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The code and the start of the message are fixed, while the reason after the colon is left
    // open.
    EXPECT_THAT([&] { base64Decode(c.text, c.alphabet, c.padding); },
                test::ThrowsCode("invalid_base64",
                                 ::testing::StartsWith("The text is not valid base64: ")));
  }
}

TEST(CryptoTest, UuidV4HasTheVersionAndVariantBits) {
  // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, the hex
  // digits whose top two bits are 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuidV4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CryptoTest, SecureRandomBytesHaveTheAskedLength) {
  EXPECT_EQ(secureRandomBytes(0), "");
  EXPECT_EQ(secureRandomBytes(1000).size(), 1000u);
  // Two equal draws of 256 random bits are too unlikely to make this fail by chance.
  EXPECT_NE(secureRandomBytes(32), secureRandomBytes(32));
}

TEST(CryptoTest, Fnv1aVectors) {
  struct Case {
    std::string input;
    std::uint32_t h32;
    std::uint64_t h64;
  };
  // Empty input takes no hashing step, so its row shows the starting values; 0x811c9dc5 is the
  // 2166136261 used further down.
  const Case cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fnv1a32(c.input), c.h32);
    EXPECT_EQ(fnv1a64(c.input), c.h64);
  }
  // By code units: ASCII text hashes as its bytes; "abc" is 0x1a47e90b.
  EXPECT_EQ(fnv1a32(std::u16string_view(u"abc")), 0x1a47e90bu);
  EXPECT_EQ(fnv1a32(std::u16string_view(u"foobar")), 0xbf9cf968u);
  // A non-ASCII unit is one step with its 16-bit value, not two byte steps.
  const std::uint32_t eAcute = (2166136261u ^ 0xe9u) * 16777619u;
  EXPECT_EQ(fnv1a32(std::u16string_view(u"\u00e9")), eAcute);
  // In UTF-8 the same letter is two bytes and takes two steps. Hashes from the two overloads can
  // therefore be compared for ASCII text but not in general.
  EXPECT_NE(fnv1a32(std::u16string_view(u"\u00e9")), fnv1a32("\xc3\xa9"));
}

TEST(CryptoTest, Base36) {
  EXPECT_EQ(toBase36(0), "0");
  // Digits run from 0 to 9 and then a to z, so 35 is the last single digit and 36 carries over to
  // "10".
  EXPECT_EQ(toBase36(35), "z");
  EXPECT_EQ(toBase36(36), "10");
  EXPECT_EQ(toBase36(1'800'000'000'000'000), "hq1ol1dkw0");
  EXPECT_EQ(toBase36(std::numeric_limits<std::int64_t>::max()), "1y2p0ij32e8e7");
  // The magnitude of the minimum is one more than the maximum, hence the final 8 instead of 7. It
  // does not fit a signed 64-bit integer, so simply negating the value would overflow.
  EXPECT_EQ(toBase36(std::numeric_limits<std::int64_t>::min()), "-1y2p0ij32e8e8");
  EXPECT_EQ(toBase36(-36), "-10");
}

// The key of a freshly made key pair, in PEM form.
std::string privateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and null password arguments write the key unencrypted, so it can be read back
  // without a passphrase.
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // This yields a pointer into the BIO's own memory, without a terminating zero. The string has to
  // be built from pointer and length before out frees that memory.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(CryptoTest, Rs256SignaturesVerifyWithThePublicKeyAndOtherKeysAreRefused) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  const std::string signature = rsaSha256Signature(privateKeyPem(rsa.get()), "header.claims");
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(signature.size(), 256u);
  // PKCS #1 v1.5 is deterministic.
  EXPECT_EQ(rsaSha256Signature(privateKeyPem(rsa.get()), "header.claims"), signature);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verifier(EVP_MD_CTX_new(),
                                                                         &EVP_MD_CTX_free);
  const std::string_view message = "header.claims";
  // The key pair also holds the public half, which is what verification uses. With no padding set,
  // OpenSSL takes PKCS #1 v1.5 for RSA keys. It reports success as exactly 1, so a mere test for
  // non-zero would let negative error results pass.
  ASSERT_EQ(EVP_DigestVerifyInit(verifier.get(), nullptr, EVP_sha256(), nullptr, rsa.get()), 1);
  EXPECT_EQ(
      EVP_DigestVerify(verifier.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()),
      1);

  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  // The first text is no PEM at all, while the second is a valid private key of the wrong type.
  // Both must end in the same error.
  for (const std::string& key : {std::string("not a key"), privateKeyPem(ec.get())}) {
    // The message never holds the key.
    EXPECT_THAT([&] { rsaSha256Signature(key, "header.claims"); },
                test::ThrowsCode("invalid_private_key",
                                 "The private key is not an RSA private key in PEM form."));
  }
}

}  // namespace
}  // namespace trevix
