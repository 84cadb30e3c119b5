#pragma once

// What the update engine hands the driver and the service about a release of the feed, and the
// three answers to its questions.

#include <cstdint>
#include <string>

namespace trevix {

// The engine's answers to "what now?" for a found or a ready update.
enum class UpdateChoice { skip = 0, install = 1, dismiss = 2 };

// One release of the signed feed.
struct UpdateItem {
  std::string version;         // the build number, compared as an integer
  std::string displayVersion;  // what a person reads
  std::string channel;         // empty for stable
  bool informationOnly = false;
  std::string url;          // https address of the archive
  std::int64_t length = 0;  // bytes
  std::string signature;    // base64 Ed25519 signature of the archive's bytes
};

// How far the engine has come with the found update.
enum class UpdateStage { notDownloaded = 0, downloaded = 1, installing = 2 };

}  // namespace trevix
