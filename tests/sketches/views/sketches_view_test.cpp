// The sketches' painting into images and their views, headless: the attached image and its PNG
// bytes, the grid,
// strokes and text fitting; the gallery's cards and archive, opening and the editor page; and
// the thread overlay pulled away.

#include "sketches_view_fixture.h"

#include "sketches/rendering/sketch_element_painters.h"
#include "sketches/rendering/sketch_painter.h"
#include "sketches/rendering/sketch_png_encoder.h"
#include "sketches/rendering/sketch_rasterizer.h"
#include "sketches/rendering/sketch_text_layout.h"
#include "sketches/views/sketch_gallery_model.h"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)

namespace trevix::test {
namespace {

// The image starts fully transparent, so a pixel with alpha in a test was put there by the
// painter.
QImage blank(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

bool painted(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y)) > 0;
}

TEST(SketchRenderingTest, TheEmptyImageIs1400SquareInTheThemesCanvasColour) {
  for (const RivuSketchTheme theme : {RivuSketchTheme::light, RivuSketchTheme::dark}) {
    const std::string png = runTask(SketchRasterizer::renderTrevixRivuSketchPng(
        RivuSketch::create("2026-01-01T00:00:00Z", "s", "p"), theme));
    // The PNG is passed with its size, because its bytes contain zeros, which would end a C string
    // early.
    const QImage image = QImage::fromData(
        QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(1400, 1400));
    const QColor expected = theme == RivuSketchTheme::dark ? QColor(Qt::black) : QColor(Qt::white);
    for (const QPoint at : {QPoint(0, 0), QPoint(700, 700), QPoint(1399, 1399)}) {
      EXPECT_EQ(image.pixelColor(at), expected) << enumName(theme);
    }
  }
}

TEST(SketchRenderingTest, ThePngHoldsTheRenderedPixelsExactly) {
  RivuSketch sketch = RivuSketch::create("2026-01-01T00:00:00Z", "s", "p");
  std::vector<RivuSketchElement> elements;
  for (int i = 0; i < 40; ++i) {
    // The forty elements cycle through kinds 0 to 6 by cast, so the enum needs values for all
    // seven. The multipliers spread them over the canvas: element 12 gets 12 * 173 = 2076, which
    // wraps to x 76, and 12 * 211 = 2532, which wraps to y 532.
    RivuSketchElement element{.id = "e" + std::to_string(i),
                              .kind = static_cast<RivuSketchElementKind>(i % 7),
                              .x = static_cast<double>((i * 173) % 2000),
                              .y = static_cast<double>((i * 211) % 2000), .width = 180,
                              .height = 120, .text = "Label " + std::to_string(i)};
    for (int p = 0; p < 12; ++p) element.points.push_back({p * 14.0, (p % 3) * 20.0});
    elements.push_back(std::move(element));
  }
  sketch = sketch.copyWith({.elements = std::move(elements)});
  const QImage rendered = SketchRasterizer::render(sketch, RivuSketchTheme::light);
  const std::string png =
      runTask(SketchRasterizer::renderTrevixRivuSketchPng(sketch, RivuSketchTheme::light));
  const QImage decoded =
      QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
  ASSERT_FALSE(decoded.isNull());
  // Image comparison takes the pixel format into account, and the decoder picks its own, so the
  // decoded image is first converted to the format of the rendered one.
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32), rendered);
  // Sizes on either side of a band's edge, and a single row, join into one stream alike.
  for (const QSize size : {QSize(3, 1), QSize(17, 128), QSize(40, 129), QSize(9, 300)}) {
    // The heights place the edge at 128 rows: 128 ends on it, 129 runs one row past it, and 300
    // makes 128 + 128 + 44.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
      // Every channel depends on the position, so rows joined in the wrong place show up. Rows 128
      // apart, for example, differ in green by 128 * 11 = 1408, which is 128 once cut to eight
      // bits.
      for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb(x * 37, y * 11, x ^ y));
    }
    const std::string bytes = SketchPngEncoder::encode(image);
    EXPECT_EQ(QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                               "PNG")
                  .convertToFormat(QImage::Format_RGB32),
              image)
        << size.width() << "x" << size.height();
  }
}

TEST(SketchRenderingTest, TheGridDotsLieStrictlyInsideEvery32Units) {
  for (const int side : {64, 100}) {
    QImage image = blank(side);
    QPainter painter(&image);
    SketchGridPainter::paint(painter, QSizeF(side, side), Qt::black);
    painter.end();
    int dots = 0;
    // The loops visit the places where a dot is due: multiples of 32 above 0 and below the side.
    // For 64 that is 32 alone, since 64 is the edge itself, so there is one dot. For 100 it is 32,
    // 64 and 96 each way, so there are nine.
    for (int x = 32; x < side; x += 32) {
      for (int y = 32; y < side; y += 32) {
        EXPECT_TRUE(painted(image, x, y)) << x << "," << y;
        ++dots;
      }
    }
    EXPECT_EQ(dots, side == 64 ? 1 : 9);
    // Nothing may be painted in the middle of a cell, on the left edge, or between two dots of one
    // column. The last point would catch a grid drawn as lines.
    EXPECT_FALSE(painted(image, 16, 16));
    EXPECT_FALSE(painted(image, 0, 32));
    EXPECT_FALSE(painted(image, 32, 20));
  }
}

TEST(SketchRenderingTest, ASinglePointIsADotOfTheStrokeWidthAndSurfacesLieUnderEverything) {
  QImage image = blank(100);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  RivuSketchElement dot{.id = "m", .kind = RivuSketchElementKind::marker, .x = 40, .y = 40,
                        .width = 1, .height = 1, .markerStrength = RivuSketchMarkerStrength::bold};
  // Points are offsets from the element's corner, so the dot's centre is (40 + 10, 40 + 10) = (50,
  // 50). Pixel 53 is covered and 56 is not, which puts the radius of a bold stroke between about 3
  // and 6.
  dot.points = {{10, 10}};
  SketchPainter::paintElement(painter, dot, SketchColors::forTheme(RivuSketchTheme::light));
  painter.end();
  EXPECT_EQ(image.pixelColor(50, 50), QColor(Qt::black));
  EXPECT_TRUE(painted(image, 53, 50));
  EXPECT_FALSE(painted(image, 56, 50));
  EXPECT_FALSE(painted(image, 50, 56));

  // A surface listed after the marker is painted before it.
  RivuSketch sketch = RivuSketch::create("2026-01-01T00:00:00Z", "s", "p");
  RivuSketchElement stroke{.id = "m", .kind = RivuSketchElementKind::marker, .x = 0, .y = 0,
                           .width = 2200, .height = 10,
                           .markerStrength = RivuSketchMarkerStrength::bold};
  stroke.points = {{0, 1100}, {2200, 1100}};
  // Painted in list order, the surface would hide the stroke, as it covers the whole 2200 square.
  // The image is half the sketch's size, so the line at y 1100 is looked for at 550.
  sketch = sketch.copyWith({.elements = std::vector<RivuSketchElement>{
                                stroke, {.id = "s", .kind = RivuSketchElementKind::surface, .x = 0,
                                         .y = 0, .width = 2200, .height = 2200}}});
  QImage drawn = blank(1100);
  QPainter canvas(&drawn);
  SketchPainter(std::make_shared<const RivuSketch>(sketch), RivuSketchTheme::light)
      .paint(canvas, QSizeF(1100, 1100));
  canvas.end();
  EXPECT_EQ(drawn.pixelColor(300, 550), QColor(Qt::black));
}

TEST(SketchRenderingTest, TextFitsItsBoxWithoutGrowingOrShrinkingBelowItsFloor) {
  struct Case {
    const char* text;
    double width;
    double height;
  };
  const std::vector<Case> cases = {
      {"Go", 400, 56}, {"A long title that will not fit", 120, 56}, {"Tiny", 300, 10},
      {"Two\nlines", 300, 120}, {"", 96, 56}};
  for (const Case& c : cases) {
    RivuSketchElement text{.id = "t", .kind = RivuSketchElementKind::text, .x = 0, .y = 0,
                           .width = c.width, .height = c.height, .text = c.text};
    const SketchTextLayout layout = SketchTextLayout::forElement(text);
    // The starting size is proportional to the box's height: 56 gives 24, 120 gives about 51.4,
    // and 10 gives about 4.3, which is raised to 10. It is an upper bound, so a box with room to
    // spare does not enlarge its text.
    const double start = std::clamp(c.height * 24 / 56, 10.0, 240.0);
    EXPECT_LE(layout.fontSize, start) << c.text;
    EXPECT_GE(layout.fontSize, SketchTextLayout::kMinimumFontSize) << c.text;
    // At the floor the text may run past its box, so the fit is required only above it. The text
    // box is held within the element's height in either case.
    if (layout.fontSize > SketchTextLayout::kMinimumFontSize) {
      EXPECT_LE(layout.block.width, c.width + 1e-6) << c.text;
      EXPECT_LE(layout.block.height, c.height + 1e-6) << c.text;
    }
    EXPECT_GE(layout.textBox.top, 0) << c.text;
    EXPECT_LE(layout.textBox.bottom, c.height + 1e-6) << c.text;
    EXPECT_DOUBLE_EQ(layout.block.lineHeight, 1.1 * layout.fontSize) << c.text;
  }
  RivuSketchElement fits{.id = "t", .kind = RivuSketchElementKind::text, .x = 0, .y = 0,
                         .width = 400, .height = 56, .text = "Go"};
  EXPECT_DOUBLE_EQ(SketchTextLayout::forElement(fits).fontSize, 24);
  // An element without text is laid out with a word for its kind. The two helpers below translate
  // between that word and an empty field: a stored "Text" is edited as empty, and an annotation
  // left empty is stored as "Annotation".
  EXPECT_EQ(SketchTextLayout::forElement({.kind = RivuSketchElementKind::text}).text,
            QStringLiteral("Text"));
  EXPECT_EQ(SketchTextUtils::editableValueFor(fits.copyWith({.text = std::string("Text")})), "");
  EXPECT_EQ(SketchTextUtils::storedValueFor("", RivuSketchElementKind::annotation), "Annotation");
}

TEST(SketchRenderingTest, TheEditorsShapeOutlineTouchesOnlyAlongItsInside) {
  // The results fit a corner radius of 12 less the stroke width, held at 0: 12 - 5 = 7, 12 - 12 =
  // 0, and a width of 30 does not turn negative.
  EXPECT_DOUBLE_EQ(ShapeOutlinePainter::innerRadius(QSizeF(100, 100), 5), 7);
  EXPECT_DOUBLE_EQ(ShapeOutlinePainter::innerRadius(QSizeF(100, 100), 12), 0);
  EXPECT_DOUBLE_EQ(ShapeOutlinePainter::innerRadius(QSizeF(100, 100), 30), 0);
  ShapeOutlinePainter outline(Qt::black, 5, false, 6);
  EXPECT_FALSE(outline.hitTest(QPointF(3, 50)));  // nothing before the first paint
  QImage image = blank(100);
  QPainter painter(&image);
  // The hit test needs the size given to paint, here 100 by 60. Of the points below, (3, 30) is on
  // the stroke of the left side, (50, 30) in the open middle and (120, 30) beyond the width of
  // 100.
  outline.paint(painter, QSizeF(100, 60));
  painter.end();
  EXPECT_TRUE(outline.hitTest(QPointF(3, 30)));
  EXPECT_FALSE(outline.hitTest(QPointF(50, 30)));
  EXPECT_FALSE(outline.hitTest(QPointF(120, 30)));
  // The stroke stays inside the box.
  EXPECT_TRUE(painted(image, 1, 30));
  EXPECT_FALSE(painted(image, 50, 30));

  const auto points = std::make_shared<const std::vector<RivuSketchPoint>>(
      std::vector<RivuSketchPoint>{{20, 20}});
  const StoredStrokePainter dot(points, Qt::black, 5, 10);
  // The reach of 10 around the point is inclusive: x 30 is exactly 10 away from 20 and hits, while
  // 30.5 does not.
  EXPECT_TRUE(dot.hitTest(QPointF(30, 20)));
  EXPECT_FALSE(dot.hitTest(QPointF(30.5, 20)));
  EXPECT_FALSE(dot.shouldRepaint(StoredStrokePainter(points, Qt::black, 5, 10)));
  // Repainting is decided by the identity of the points list and not by its contents: a copy with
  // equal points under another pointer counts as changed. A changed stroke must therefore come in
  // a new list, since points altered in place would not cause a repaint.
  EXPECT_TRUE(dot.shouldRepaint(StoredStrokePainter(
      std::make_shared<const std::vector<RivuSketchPoint>>(*points), Qt::black, 5, 10)));
  EXPECT_FALSE(StoredStrokePainter(std::make_shared<const std::vector<RivuSketchPoint>>(),
                                   Qt::black, 5, 10)
                   .hitTest(QPointF(0, 0)));
}

TEST_F(SketchesViewTest, TheActiveGalleryLeadsWithTheNewSketchCardAndOpensWhatCanOpen) {
  list({drawnSketch("older", "Landing", "2026-01-02T00:00:00Z"),
        drawnSketch("newer", "Checkout", "2026-01-03T00:00:00Z"),
        drawnSketch("drawing", "", "2026-01-04T00:00:00Z")
            .copyWith({.creationState = std::string("creating")})});
  workspace->toggle();
  showArea();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-sketches-grid")));
  const std::vector<SketchGalleryTile>& tiles = scope->galleryModel()->rows();
  // One tile for the new-sketch card and one for each of the three sketches. The sketches come by
  // update time, newest first, although they were pushed oldest first.
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0].key, QStringLiteral("new"));
  EXPECT_EQ(tiles[1].key, QStringLiteral("drawing"));
  EXPECT_EQ(tiles[2].key, QStringLiteral("newer"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-new-sketch")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-preview-newer")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-attach-newer")));
  // The agent's sketch shows its reservation and no actions, and does not open.
  EXPECT_FALSE(item(QStringLiteral("trevix-code-sketch-archive-drawing")));
  QQuickItem* label = item(QStringLiteral("trevix-code-sketch-reservation-label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("Sketching"));
  EXPECT_DOUBLE_EQ(label->opacity(), 1.0);  // animations are off
  click(QStringLiteral("trevix-code-sketch-open-drawing"));
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::gallery);

  click(QStringLiteral("trevix-code-sketch-open-newer"));
  settle();
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::editor);
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-sketch-editor-newer")));
  EXPECT_TRUE(scope->chrome().canAttach);

  scope->leave();
  settle();
  click(QStringLiteral("trevix-code-new-sketch"));
  ASSERT_TRUE(workspace->sketch());
  // The workspace picks the id of a new sketch, so the expected name is built from it. The ":new"
  // suffix sets this page apart from the editor of a stored sketch.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-editor-") +
                    QString::fromStdString(workspace->sketch()->id) + QStringLiteral(":new")));
  // An empty sketch has nothing to attach.
  EXPECT_TRUE(scope->chrome().attachAvailable);
  EXPECT_FALSE(scope->chrome().canAttach);
}

TEST_F(SketchesViewTest, TheArchiveShowsItsSketchesOrTheWayBack) {
  list({drawnSketch("kept", "Kept", "2026-01-02T00:00:00Z"),
        drawnSketch("old", "Old", "2026-01-03T00:00:00Z")
            .copyWith({.archivedAtIso8601 = std::string("2026-01-03T00:00:00Z")})});
  workspace->toggle();
  workspace->toggleArchive();
  showArea();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-archived-sketches-grid")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-restore-old")));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-sketch-attach-old")));
  EXPECT_FALSE(item(QStringLiteral("trevix-code-new-sketch")));
  click(QStringLiteral("trevix-code-sketch-restore-old"));
  // Restoring is one save of the sketch without its archive time. That leaves the archive empty,
  // but the workspace stays on it until the way back is clicked, which is why showArchived is
  // checked last.
  ASSERT_EQ(gateway->saved.size(), 1u);
  EXPECT_FALSE(gateway->saved.back().archivedAtIso8601);
  settle();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-archived-sketches-grid")));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-sketches-view-active")));
  click(QStringLiteral("trevix-code-sketches-view-active"));
  EXPECT_FALSE(workspace->showArchived());
}

TEST_F(SketchesViewTest, ThePreviewRepaintsOnlyWhenItsSketchChanged) {
  list({drawnSketch("a", "A", "2026-01-02T00:00:00Z"), drawnSketch("b", "B", "2026-01-01T00:00:00Z")});
  workspace->toggle();
  showArea();
  // The same item is asked again after each push, so the test relies on the gallery keeping a
  // card's item while its sketch stays listed.
  QQuickItem* preview = item(QStringLiteral("trevix-code-sketch-preview-b"));
  ASSERT_NE(preview, nullptr);
  const int paints = preview->property("paintCount").toInt();
  EXPECT_GT(paints, 0);
  // Another sketch changes; this one's drawing object stays.
  list({drawnSketch("a", "A2", "2026-01-05T00:00:00Z"), drawnSketch("b", "B", "2026-01-01T00:00:00Z")});
  EXPECT_EQ(preview->property("paintCount").toInt(), paints);
  list({drawnSketch("a", "A2", "2026-01-05T00:00:00Z"), drawnSketch("b", "B3", "2026-01-06T00:00:00Z")});
  EXPECT_GT(preview->property("paintCount").toInt(), paints);
}

class SketchThreadOverlayViewTest : public SketchesViewTest {
 protected:
  QQuickItem* showOverlay() {
    // The overlay stands alone here, with no workspace behind it. Its content names the composer
    // as tapRegion, where a tap does not dismiss, and the composer fills the bottom 80 of 800,
    // from y 720 down. The dismissals property counts the signal, so a second one would show.
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixSketches
      Item {
        property int dismissals: 0
        SketchThreadOverlay {
          objectName: "overlay"
          anchors.fill: parent
          scope: testScope
          content: Component {
            Item {
              property Item scrollTarget: null
              property Item tapRegion: composer
              Rectangle { anchors.fill: parent; color: "#4080ff" }
              Rectangle {
                id: composer
                objectName: "composer"
                anchors.bottom: parent.bottom
                width: parent.width
                height: 80
              }
            }
          }
          onDismissed: parent.dismissals += 1
        }
      })"),
                             400, 800);
    settle();
    return root;
  }
};

TEST_F(SketchThreadOverlayViewTest, APullOrATapOutsideTheComposerDismissesOnceAfterTheAnimation) {
  QQuickItem* root = showOverlay();
  drag(QPoint(200, 100), QPoint(200, 500));
  advance(300ms);
  EXPECT_EQ(root->property("dismissals").toInt(), 1);
  EXPECT_DOUBLE_EQ(item(QStringLiteral("overlay"))->property("t").toDouble(), 1.0);
  // Once dismissed, it takes nothing more.
  mouse(QEvent::MouseButtonPress, QPoint(200, 300));
  mouse(QEvent::MouseButtonRelease, QPoint(200, 300));
  advance(300ms);
  EXPECT_EQ(root->property("dismissals").toInt(), 1);
}

TEST_F(SketchThreadOverlayViewTest, ATapInTheComposerStaysAndATapOnTheThreadGoes) {
  QQuickItem* root = showOverlay();
  // y 760 lies in the composer's 720 to 800, and the later tap at 300 is above it. The second tap
  // also shows that the first one left the overlay working.
  mouse(QEvent::MouseButtonPress, QPoint(200, 760));
  mouse(QEvent::MouseButtonRelease, QPoint(200, 760));
  advance(300ms);
  EXPECT_EQ(root->property("dismissals").toInt(), 0);
  mouse(QEvent::MouseButtonPress, QPoint(200, 300));
  mouse(QEvent::MouseButtonRelease, QPoint(200, 300));
  advance(300ms);
  EXPECT_EQ(root->property("dismissals").toInt(), 1);
}

}  // namespace
}  // namespace trevix::test
