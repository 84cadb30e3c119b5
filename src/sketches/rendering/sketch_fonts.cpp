#include "sketches/rendering/sketch_fonts.h"

#include <QtGui/QFontDatabase>

namespace trevix {

namespace {

// The toolkit's font database is shared by every engine of the process: a family is added once.
QString ensureFamily(const char* family, std::initializer_list<const char*> resources) {
  const QString name = QString::fromLatin1(family);
  if (QFontDatabase::families().contains(name)) return name;
  for (const char* resource : resources) {
    QFontDatabase::addApplicationFont(QString::fromLatin1(resource));
  }
  return name;
}

}  // namespace

// Looked up once: the font database's list of families is built afresh on every question.
QString SketchFonts::textFamily() {
  static const QString family = ensureFamily(
      "DejaVu Sans", {":/sketches/fonts/DejaVuSans.ttf", ":/sketches/fonts/DejaVuSans-Bold.ttf"});
  return family;
}

QString SketchFonts::iconFamily() {
  static const QString family =
      ensureFamily("Material Icons", {":/quilm/fonts/MaterialIcons-Regular.ttf"});
  return family;
}

}  // namespace trevix
