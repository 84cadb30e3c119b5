// The rendered project mark (a preview window's icon) decoded back: its size, its rounded tile in
// the project's colour with the glyph in white, a custom image drawn from its centred square, and
// a key whose file is missing here drawn as the default glyph.

#include "projects/appearance/project_icon_file.h"
#include "projects/appearance/project_visuals.h"
#include "projects/views/project_mark_look.h"
#include "projects/views/project_mark_rasterizer.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

namespace trevix::test {
namespace {

QImage decoded(const QByteArray& png) {
  QImage image;
  EXPECT_TRUE(image.loadFromData(png, "PNG"));
  return image.convertToFormat(QImage::Format_ARGB32);
}

RivuProject markedProject(const std::string& colorKey, const std::string& iconKey) {
  RivuProject project;
  project.id = "p1";
  project.name = "Rocket";
  project.colorKey = colorKey;
  project.iconKey = iconKey;
  return project;
}

TEST(ProjectMarkTest, TheMarkIsItsColourInARoundedTileWithTheGlyphInWhite) {
  TempDir temp;
  const ProjectIconFile icons(temp / "project_icons");
  const QImage mark = decoded(ProjectMarkRasterizer::render(
      markedProject("teal", "catalog:material:rivu_rounded"), icons));
  ASSERT_EQ(mark.size(), QSize(84, 84));
  EXPECT_EQ(qAlpha(mark.pixel(0, 0)), 0);  // outside the rounded corner
  EXPECT_EQ(mark.pixel(6, 42), ProjectVisuals::color("teal"));
  // Somewhere on the glyph the tile is white.
  bool white = false;
  for (int y = 22; y < 62 && !white; ++y) {
    for (int x = 22; x < 62 && !white; ++x) white = mark.pixel(x, y) == 0xFFFFFFFF;
  }
  EXPECT_TRUE(white);
  // A key outside the colour table draws on amber.
  const QImage other = decoded(
      ProjectMarkRasterizer::render(markedProject("no-such-colour", "bogus"), icons));
  EXPECT_EQ(other.pixel(6, 42), ProjectVisuals::kDefaultColor);
}

TEST(ProjectMarkTest, AWideCustomImageIsDrawnFromItsCentredSquare) {
  TempDir temp;
  const ProjectIconFile icons(temp / "project_icons");
  QImage wide(300, 100, QImage::Format_ARGB32);
  {
    QPainter painter(&wide);
    painter.fillRect(0, 0, 100, 100, Qt::red);
    painter.fillRect(100, 0, 100, 100, Qt::green);
    painter.fillRect(200, 0, 100, 100, Qt::blue);
  }
  const std::filesystem::path file = temp / "wide.png";
  ASSERT_TRUE(wide.save(QString::fromStdString(file.string()), "PNG"));
  const std::string key = runTask(icons.persist(file.string()));
  EXPECT_FALSE(ProjectMarkLook::of(markedProject("blue", key), icons).image.isEmpty());

  const QImage mark = decoded(ProjectMarkRasterizer::render(markedProject("blue", key), icons));
  for (const QPoint point : {QPoint(42, 42), QPoint(6, 42), QPoint(78, 42)}) {
    EXPECT_EQ(mark.pixel(point), 0xFF00FF00) << point.x();
  }

  // The same key on a machine without the file: the default glyph on the project's colour.
  const ProjectIconFile elsewhere(temp / "other_icons");
  EXPECT_TRUE(ProjectMarkLook::of(markedProject("blue", key), elsewhere).image.isEmpty());
  const QImage fallback =
      decoded(ProjectMarkRasterizer::render(markedProject("blue", key), elsewhere));
  EXPECT_EQ(fallback.pixel(6, 42), ProjectVisuals::color("blue"));
}

}  // namespace
}  // namespace trevix::test
