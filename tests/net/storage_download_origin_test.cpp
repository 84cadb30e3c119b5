/*
 * Builds an https origin and a loopback http origin, then runs a table of addresses against them,
 * where scheme, host and port must all agree.
 */
#include "net/storage_download_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

TEST(StorageDownloadOriginTest, AdmitsOnlyTheSameSchemeHostAndPort) {
  const auto https = StorageDownloadOrigin::fromAddress("https://Storage.Example/v0/b/x/o/");
  ASSERT_TRUE(https);
  // The text has the host in lower case, the default port spelled out and no path, so an address
  // with :443 and one without it name the same origin.
  EXPECT_EQ(https->text(), "https://storage.example:443");
  const auto loopback = StorageDownloadOrigin::fromAddress("http://127.0.0.1:8900/download/");
  ASSERT_TRUE(loopback);

  struct Case {
    // A reference into the optionals above, so those must outlive the table.
    const StorageDownloadOrigin& origin;
    std::string address;
    bool admitted;
  };
  const Case cases[] = {
      {*https, "https://storage.example/o/a.png", true},
      {*https, "https://STORAGE.example:443/o/a.png", true},
      {*https, "https://storage.example:8443/o/a.png", false},
      {*https, "http://storage.example/o/a.png", false},
      {*https, "https://storage.example.evil/o/a.png", false},
      {*https, "https://user@storage.example/o/a.png", false},
      {*https, "file:///etc/passwd", false},
      {*https, "/etc/passwd", false},
      {*loopback, "http://127.0.0.1:8900/download/t", true},
      {*loopback, "http://127.0.0.1:8901/download/t", false},
      {*loopback, "http://localhost:8900/download/t", false},
  };
  // Paths are not compared: /o/a.png is admitted although the origin was built from /v0/b/x/o/.
  for (const Case& c : cases) {
    EXPECT_EQ(c.origin.admits(c.address), c.admitted) << c.address;
  }
  // Plain http is only a download origin on this machine.
  EXPECT_FALSE(StorageDownloadOrigin::fromAddress("http://storage.example/o/"));
  EXPECT_FALSE(StorageDownloadOrigin::fromAddress("not an address"));
}

}  // namespace
}  // namespace trevix
