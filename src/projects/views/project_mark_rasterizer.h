#pragma once

// A project's mark as a PNG image of 84 x 84 pixels (a 42-point tile at scale 2): the project's
// colour in a rounded tile with its custom image (its centred square) or its glyph in white. The
// preview launcher gives it to a local preview window as its icon. Painted into an image, without
// a window; the glyph needs the program's icon font, so a QGuiApplication must exist.

#include "models/rivu_project.h"

#include <QtCore/QByteArray>
#include <QtGui/QImage>

#include <optional>
#include <string_view>

namespace trevix {

class ProjectIconFile;

struct ProjectMarkRasterizer {
  static constexpr int kPixels = 84;
  static constexpr double kTile = 42;
  static constexpr double kScale = 2;
  static constexpr double kRadius = 12.6;
  static constexpr double kGlyphSize = 22;

  // Throws "The project mark could not be encoded." when PNG encoding yields nothing.
  static QByteArray render(const RivuProject& project, const ProjectIconFile& icons);
  // The first frame of a custom key's image here; nothing for another key, a missing, empty or
  // unreadable file.
  static std::optional<QImage> decodeCustomImage(std::string_view iconKey,
                                                 const ProjectIconFile& icons);
};

}  // namespace trevix
