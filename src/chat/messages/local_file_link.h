#pragma once

// Reveals a file that a message links to in the desktop's file manager, selected in its folder.
// A reveal never opens the file: a script or a launcher would run.
//
// Lifetime: owned by the message link opener of one engine; the revealer it is given must outlive
// its calls. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // Shows the file selected in its folder. Throws Error "file_system" ("Finder could not reveal
  // the file: <detail>") when the desktop could not.
  virtual QCoro::Task<void> reveal(std::string path) = 0;
};

class LocalFileLink {
 public:
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  LocalFileLink(std::shared_ptr<FileRevealer> revealer, Environment environment);

  // True once revealed; false when the address is no local file link. Throws Error
  // "file_system" for a local link that cannot be revealed.
  QCoro::Task<bool> reveal(std::string address);

  // The path a local link names, after "~/" and a trailing ":<line>[:<column>]" of a path that
  // does not exist; none for an address that is not a local file link. Throws as reveal().
  static std::optional<std::string> localPath(std::string_view address,
                                              const std::optional<std::string>& home);

 private:
  std::shared_ptr<FileRevealer> m_revealer;
  Environment m_environment;
};

}  // namespace trevix
