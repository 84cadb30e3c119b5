/*
 * Resolves a project's icon and colour keys into values QML can draw, checking the disk for a
 * custom image.
 */
#include "project_mark_look.h"

#include "projects/appearance/project_icon_file.h"
#include "projects/appearance/project_visuals.h"

#include <QtCore/QUrl>

#include <system_error>

namespace trevix {

ProjectMarkLook ProjectMarkLook::of(const RivuProject& project, const ProjectIconFile& icons) {
  return of(project.iconKey, project.colorKey, icons);
}

ProjectMarkLook ProjectMarkLook::of(const std::string& iconKey, const std::string& colorKey,
                                    const ProjectIconFile& icons) {
  ProjectMarkLook look;
  look.color = QColor::fromRgba(ProjectVisuals::color(colorKey));
  // Set even when an image is found, so there is always a glyph to fall back on.
  look.glyph = static_cast<int>(ProjectVisuals::icon(iconKey));
  if (const std::optional<std::filesystem::path> path = icons.pathForKey(iconKey)) {
    std::error_code error;
    // The error_code overload returns false on a file system error instead of throwing, which
    // leaves the image empty.
    if (std::filesystem::is_regular_file(*path, error)) {
      look.image = QUrl::fromLocalFile(QString::fromStdString(path->string())).toString();
    }
  }
  return look;
}

}  // namespace trevix
