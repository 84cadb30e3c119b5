#pragma once

// The floating startup windows: the library opens one under a key at once when a web preview is
// asked for, reports the start-up phases and a failure into it, and the web preview that names
// the same key takes the window over in place (takeRecord). A window the user closes before
// that leaves its key cancelled, so the web preview on its way does not open.
//
// Lifetime: one per process, shared by the delegate's composition and the web preview service;
// channel handlers hold it weakly. GUI thread only.

#include "app/native_services.h"

#include "base/value_fwd.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace trevix {

class ChannelHub;
class PreviewWindowFactory;
class PreviewWindowSurface;

class PreviewStartupWindows final : public PreviewStartupWindowService,
                                    public std::enable_shared_from_this<PreviewStartupWindows> {
 public:
  static constexpr const char* kChannel = "velmora/preview_startup_window_service";

  struct Record {
    std::string key;
    std::shared_ptr<PreviewWindowSurface> window;
    bool isClosing = false;
  };

  static std::shared_ptr<PreviewStartupWindows> create(std::shared_ptr<PreviewWindowFactory> windows);

  void registerOn(const std::shared_ptr<ChannelHub>& channels) override;
  void shutdown() override;
  // Closes every startup window without marking its key cancelled.
  void closeAll(const std::string& reason) override;

  // One channel call: open, update, fail or close. Throws ChannelError for refused arguments
  // and MethodNotImplemented for any other method; answers no value.
  Value handle(const std::string& method, const Value& arguments);

  // The key's record, gone from this service (its window no longer observed); null when none.
  std::shared_ptr<Record> takeRecord(const std::string& key);
  // Removes the key from the cancelled keys; true when the user had closed its window.
  bool consumeCancelledKey(const std::string& key);
  bool hasRecord(const std::string& key) const { return m_records.contains(key); }

 private:
  explicit PreviewStartupWindows(std::shared_ptr<PreviewWindowFactory> windows);

  void open(const Value& arguments);
  void closeRecord(Record& record);
  void recordWindowWillClose(const std::shared_ptr<Record>& record);

  std::shared_ptr<PreviewWindowFactory> m_windows;
  std::weak_ptr<ChannelHub> m_channels;
  bool m_registered = false;
  std::map<std::string, std::shared_ptr<Record>> m_records;
  std::set<std::string> m_cancelledKeys;
};

}  // namespace trevix
