#pragma once

// What a project's mark shows in QML: its colour, the glyph of its icon key, and the address of
// its custom image when the file is on this machine (else the glyph is drawn).

#include "models/rivu_project.h"

#include <QtCore/QString>
#include <QtGui/QColor>

namespace trevix {

class ProjectIconFile;

struct ProjectMarkLook {
  QColor color;
  int glyph = 0;
  // A file address; empty without a custom image here.
  QString image;

  static ProjectMarkLook of(const RivuProject& project, const ProjectIconFile& icons);
  static ProjectMarkLook of(const std::string& iconKey, const std::string& colorKey,
                            const ProjectIconFile& icons);
  friend bool operator==(const ProjectMarkLook&, const ProjectMarkLook&) = default;
};

}  // namespace trevix
