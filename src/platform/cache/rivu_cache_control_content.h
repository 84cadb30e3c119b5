#pragma once

// Reading and writing the content of the cache control files, shared by the prune and the
// marker rules. Internal to the cache retention code.

#include "base/time.h"
#include "base/value.h"
#include "platform/cache/rivu_cache_retention_worker.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::cache_fs {

// The JSON object of a control file when it has "schemaVersion" 1 and the product; else absent.
std::optional<Value> controlObject(std::string_view content);

// One line of JSON and "\n", with "schemaVersion" and "product" first.
std::string controlFileContent(Value fields);

std::optional<CacheControlMarker> controlMarkerOf(const std::optional<std::string>& content);
CacheActivityState activityStateOf(const std::optional<std::string>& content, Instant now);
std::optional<Instant> entryMetadataOf(const std::optional<std::string>& content);

class DirectoryHandle;

// Children must be regular files holding valid activity markers; anything else makes the folder
// unsafe at once.
CacheActivityInspection inspectActivityHandle(const DirectoryHandle& folder, Instant now);

// A regular file's content of at most the control file limit, read by path; absent otherwise.
std::optional<std::string> readControlFile(const std::string& file);

bool isLowerHex(std::string_view text, std::size_t length);

// Codes of the base file helpers and of the cache's own handle walks.
bool isFileSystemFailure(const std::exception_ptr& error);

}  // namespace trevix::cache_fs
