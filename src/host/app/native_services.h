#pragma once

// The program's native services: one object per process each, created by the application
// delegate and bound on the main engine's channels once the main window exists. The web and
// startup preview windows are built by their own services; until then the program gives
// stand-ins that bind nothing, so the library's calls on those channels fail as missing ones.
//
// Lifetime: owned by the delegate's composition for the whole run; register and shutdown run on
// the GUI thread, and anywhere else they stop the program (also in release builds).

#include <memory>
#include <string>

namespace trevix {

class ChannelHub;

class NativeChannelService {
 public:
  virtual ~NativeChannelService() = default;
  // Binds the service's channels on the main engine's hub; a second call does nothing.
  virtual void registerOn(const std::shared_ptr<ChannelHub>& channels) = 0;
  // Closes what the service holds and unbinds its channels; safe to call more than once.
  virtual void shutdown() = 0;
};

class ResidentPreviewWindowService : public NativeChannelService {
 public:
  virtual void disposeAll(const std::string& reason) = 0;
};

class WebPreviewWindowService : public NativeChannelService {
 public:
  virtual void closeAllRecords(const std::string& reason) = 0;
};

class PreviewStartupWindowService : public NativeChannelService {
 public:
  virtual void closeAll(const std::string& reason) = 0;
};

// Stops the program when called off the GUI thread: the services' state is the GUI thread's.
void requireGuiThread(const char* what);

// The stand-ins of the preview window services that are not built yet.
std::shared_ptr<WebPreviewWindowService> absentWebPreviewWindows();
std::shared_ptr<PreviewStartupWindowService> absentPreviewStartupWindows();

}  // namespace trevix
