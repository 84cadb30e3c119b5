#include "platform/paths/rivu_host_storage_paths.h"

#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_repository_storage_key_hash.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace trevix {
namespace {

using test::ThrowsCode;

// The published 64-bit FNV-1a, independent of the code under test.
std::uint64_t referenceFnv1a64(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The rendering rule written out once more: signed reading, "-" and the magnitude, zeros padded
// in front of the sign to 16 characters.
std::string referenceRender(std::uint64_t value) {
  char buffer[40];
  const auto asSigned = static_cast<std::int64_t>(value);
  if (asSigned >= 0) {
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "-%llx", static_cast<unsigned long long>(0 - value));
  std::string text = buffer;
  while (text.size() < 16) text.insert(text.begin(), '0');
  return text;
}

TEST(RivuRepositoryStorageKeyHash, MatchesStandardFnv1aAndTheRendering) {
  for (const std::string text :
       {"", "a", "/Users/user/Rivu/My App", "/Users/user/Rivu/api", "/home/ünïcode/repo", "/x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RivuRepositoryStorageKeyHash::digest(text), referenceRender(referenceFnv1a64(text)));
  }
  // The published check value of FNV-1a 64 for the empty input.
  EXPECT_EQ(RivuRepositoryStorageKeyHash::digest(""), "-340d631b7bdddcdb");
}

TEST(RivuRepositoryStorageKeyHash, RendersBothSignsAndShortMagnitudes) {
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0x00000001, 0x0000000a), "000000010000000a");
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0x7fffffff, 0xffffffff), "7fffffffffffffff");
  // -1: magnitude 1, padded before the sign.
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0xffffffff, 0xffffffff), "00000000000000-1");
  // A magnitude above 32 bits keeps its low half padded to 8 digits.
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0xfffffffe, 0xffffffff), "000000-100000001");
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0x80000000, 0x00000000), "-8000000000000000");
  EXPECT_EQ(RivuRepositoryStorageKeyHash::render(0x80000000, 0x00000001), "-7fffffffffffffff");
}

TEST(RivuHostStoragePaths, StorageKeysFollowTheRule) {
  const auto key = [](const std::string& path) {
    return RivuHostStoragePaths::storageKeyForRepository(path);
  };
  const auto digestOf = [](const std::string& normalised) {
    return referenceRender(referenceFnv1a64(normalised));
  };
  EXPECT_EQ(key("/Users/user/Rivu/My App"), "my-app-" + digestOf("/Users/user/Rivu/My App"));
  EXPECT_EQ(key("/Users/user/Rivu/My App/"), key("/Users/user/Rivu/My App"));
  EXPECT_EQ(key("/Users/user/Rivu/api"), "api-" + digestOf("/Users/user/Rivu/api"));
  // This path's hash has its top bit set: the key carries a doubled dash.
  EXPECT_EQ(digestOf("/Users/user/Rivu/api").front() == '-',
            key("/Users/user/Rivu/api").find("--") != std::string::npos);
  EXPECT_EQ(key("/r/Ünïcode"), "n-code-" + digestOf("/r/Ünïcode"));
  EXPECT_EQ(key("/r/---"), "repository-" + digestOf("/r/---"));
  EXPECT_EQ(key("/"), "repository-" + digestOf("/"));
  EXPECT_EQ(key("/r/A__b..C"), "a-b-c-" + digestOf("/r/A__b..C"));
  const std::string longName(60, 'x');
  EXPECT_EQ(key("/r/" + longName), std::string(48, 'x') + "-" + digestOf("/r/" + longName));
  EXPECT_THROW(key("relative"), RivuPlatformFoundationException);
}

class StoragePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (temp / "home").string());
    env.unset("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
    env.unset("TREVIX_RIVU_CACHE_DIRECTORY");
    env.unset("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY");
    env.unset("TREVIX_RIVU_REPOSITORY_STORAGE_KEY");
    env.unset("XDG_DATA_HOME");
    env.unset("XDG_CACHE_HOME");
    std::filesystem::create_directories(temp / "repo");
    std::filesystem::create_directory_symlink(temp / "repo", temp / "link");
  }

  test::TempDir temp;
  test::ScopedEnvironment env;
};

TEST_F(StoragePathsTest, ResolvesLinksAndTheCacheRoot) {
  const RivuHostStoragePaths paths = RivuHostStoragePaths::resolve((temp / "link").string());
  EXPECT_EQ(paths.repositoryPath, (temp / "repo").string());
  EXPECT_EQ(paths.cacheDirectory, (temp / "home").string() + "/.cache/Trevix Rivu");

  env.set("XDG_CACHE_HOME", "relative/is-ignored");
  EXPECT_EQ(RivuHostStoragePaths::resolve((temp / "repo").string()).cacheDirectory,
            (temp / "home").string() + "/.cache/Trevix Rivu");
  env.set("XDG_CACHE_HOME", "/xdg/cache");
  EXPECT_EQ(RivuHostStoragePaths::resolve((temp / "repo").string()).cacheDirectory,
            "/xdg/cache/Trevix Rivu");
  env.set("TREVIX_RIVU_CACHE_DIRECTORY", "  /custom//cache/ ");
  EXPECT_EQ(RivuHostStoragePaths::resolve((temp / "repo").string()).cacheDirectory,
            "/custom/cache");
  env.set("TREVIX_RIVU_CACHE_DIRECTORY", "   ");
  EXPECT_EQ(RivuHostStoragePaths::resolve((temp / "repo").string()).cacheDirectory,
            "/xdg/cache/Trevix Rivu");
}

TEST_F(StoragePathsTest, BadOverridesFailEveryCaller) {
  const std::string repo = (temp / "repo").string();
  env.set("TREVIX_RIVU_CACHE_DIRECTORY", "relative/cache");
  EXPECT_THAT(
      [&] { RivuHostStoragePaths::resolve(repo); },
      ThrowsCode("invalid_absolute_path", "cacheDirectory must be an absolute macOS path."));
  env.unset("TREVIX_RIVU_CACHE_DIRECTORY");
  env.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "/a/../b");
  EXPECT_THAT([&] { RivuHostStoragePaths::resolve(repo); },
              ThrowsCode("unsafe_path_traversal",
                         "applicationSupportDirectory must not contain traversal segments."));
  env.unset("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
  env.set("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "tmp");
  EXPECT_THAT(
      [&] { RivuHostStoragePaths::resolve(repo); },
      ThrowsCode("invalid_absolute_path", "hostRuntimeDirectory must be an absolute macOS path."));
  env.unset("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY");
  env.set("TREVIX_RIVU_REPOSITORY_STORAGE_KEY", "a/b");
  EXPECT_THAT([&] { RivuHostStoragePaths::resolve(repo); },
              ThrowsCode("invalid_path_segment",
                         "repositoryStorageKey is not a safe filesystem path segment."));
  env.set("TREVIX_RIVU_REPOSITORY_STORAGE_KEY", " fixed-key ");
  EXPECT_NO_THROW(RivuHostStoragePaths::resolve(repo));
  env.unset("HOME");
  EXPECT_THAT([&] { RivuHostStoragePaths::resolve(repo); },
              ThrowsCode("invalid_absolute_path", "homeDirectory must be an absolute macOS path."));
  env.set("HOME", (temp / "home").string());
  EXPECT_THAT([&] { RivuHostStoragePaths::resolve((temp / "missing").string()); },
              ThrowsCode("file_system_error"));
}

TEST(RivuManagedPathPolicy, MacOsLocations) {
  const RivuManagedPaths paths =
      RivuManagedPathPolicy::resolveMacOs({.homeDirectory = "/Users/u/",
                                           .systemTemporaryDirectory = "/var/tmp//",
                                           .hostId = "host-1",
                                           .sessionId = "session-1"});
  EXPECT_EQ(paths.applicationSupportDirectory, "/Users/u/Library/Application Support/Trevix Rivu");
  EXPECT_EQ(paths.cacheDirectory, "/Users/u/Library/Caches/Trevix Rivu");
  EXPECT_EQ(paths.hostRuntimeDirectory, "/var/tmp/Trevix Rivu/host-1/session-1");
  const RivuManagedPathPolicy::Inputs refused[] = {
      {.homeDirectory = "Users",
       .systemTemporaryDirectory = "/tmp",
       .hostId = "h",
       .sessionId = "s"},
      {.homeDirectory = "/Users/u",
       .systemTemporaryDirectory = "tmp",
       .hostId = "h",
       .sessionId = "s"},
      {.homeDirectory = "/Users/u",
       .systemTemporaryDirectory = "/tmp",
       .hostId = "../h",
       .sessionId = "s"},
  };
  for (const auto& inputs : refused) {
    EXPECT_THROW(RivuManagedPathPolicy::resolveMacOs(inputs), RivuPlatformFoundationException);
  }
}

TEST(RivuManagedPathPolicy, XdgLocations) {
  const RivuManagedPaths defaults =
      RivuManagedPathPolicy::resolveXdg({.homeDirectory = "/home/u",
                                         .systemTemporaryDirectory = "/tmp",
                                         .hostId = "h",
                                         .sessionId = "s",
                                         .xdgDataHome = std::nullopt,
                                         .xdgCacheHome = "cache"});
  EXPECT_EQ(defaults.applicationSupportDirectory, "/home/u/.local/share/Trevix Rivu");
  EXPECT_EQ(defaults.cacheDirectory, "/home/u/.cache/Trevix Rivu");
  EXPECT_EQ(defaults.hostRuntimeDirectory, "/tmp/Trevix Rivu/h/s");
  const RivuManagedPaths chosen =
      RivuManagedPathPolicy::resolveXdg({.homeDirectory = "/home/u",
                                         .systemTemporaryDirectory = "/tmp",
                                         .hostId = "h",
                                         .sessionId = "s",
                                         .xdgDataHome = "/data",
                                         .xdgCacheHome = "/cache/"});
  EXPECT_EQ(chosen.applicationSupportDirectory, "/data/Trevix Rivu");
  EXPECT_EQ(chosen.cacheDirectory, "/cache/Trevix Rivu");
}

TEST_F(StoragePathsTest, LaunchPathsTakeOverridesFirst) {
  env.set("TMPDIR", (temp / "tmp").string());
  env.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "/support");
  const RivuManagedPaths paths = RivuManagedPathPolicy::resolveForLaunch("h", "s");
  EXPECT_EQ(paths.applicationSupportDirectory, "/support");
  EXPECT_EQ(paths.cacheDirectory, (temp / "home").string() + "/.cache/Trevix Rivu");
  EXPECT_EQ(paths.hostRuntimeDirectory, (temp / "tmp").string() + "/Trevix Rivu/h/s");
  env.set("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "/run/rivu");
  EXPECT_EQ(RivuManagedPathPolicy::resolveForLaunch("h", "s").hostRuntimeDirectory,
            "/run/rivu/h/s");
}

}  // namespace
}  // namespace trevix
