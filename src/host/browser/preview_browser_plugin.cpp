/*
 * Answers the preview browser channel's two calls, neither of which waits on anything. The support
 * folder is resolved anew for each call, and a failure to resolve it or to make its parent reaches
 * the library as the same "storage" error.
 */
#include "browser/preview_browser_plugin.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/value.h"
#include "platform/paths/rivu_managed_paths.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

ChannelError previewStorageUnavailable() {
  return ChannelError("storage", "Preview storage is unavailable.");
}

QCoro::Task<Value> answerPreviewBrowserCall(std::string method, Value /*arguments*/) {
  if (method == "available") co_return Value(true);
  if (method == "supportDirectory") co_return Value(PreviewBrowserPlugin::supportDirectory());
  throw MethodNotImplemented();
}

}  // namespace

void PreviewBrowserPlugin::registerOn(ChannelHub& hub) {
  hub.setMethodHandler(kChannel, answerPreviewBrowserCall);
}

std::string PreviewBrowserPlugin::supportDirectory() {
  std::string folder;
  try {
    folder = RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
  } catch (const Error&) {
    throw previewStorageUnavailable();
  }
  const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  // `error` is tested before is_directory writes to it again. The second test makes sure a folder
  // really stands there, whatever create_directories reported.
  if (error || !std::filesystem::is_directory(parent, error)) throw previewStorageUnavailable();
  return folder;
}

}  // namespace trevix
