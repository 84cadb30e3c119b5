#pragma once

// The desktop's reveal of a file: the file manager's ShowItems over the session bus, else the
// file's folder opened through the URL opener. Neither opens the file itself.
//
// Lifetime: one per engine, held by std::shared_ptr by the local file links. Runs on the
// engine's event loop.

#include "chat/messages/local_file_link.h"

#include <functional>

namespace trevix {

class FreedesktopFileRevealer final : public FileRevealer {
 public:
  // Whether the file manager showed the file URI selected.
  using ShowItems = std::function<QCoro::Task<bool>(std::string fileUri)>;
  using FolderOpener = std::function<QCoro::Task<bool>(std::string folderUri)>;

  // Without `showItems`, the session bus's file manager.
  FreedesktopFileRevealer(FolderOpener openFolder, ShowItems showItems = {});

  QCoro::Task<void> reveal(std::string path) override;

  static QCoro::Task<bool> showItemsOverSessionBus(std::string fileUri);

 private:
  FolderOpener m_openFolder;
  ShowItems m_showItems;
};

}  // namespace trevix
