#pragma once

// The preview stage for QML (PreviewStage.qml, DraggablePreviewDevice.qml): a phone around a
// previewed page that the user drags by its bezel across the stage and switches between two
// models by tapping its island. The view reports the box the phone may use; this decides the
// phone's scale, where it sits, its drag handles on the bezel and the stage's padding, and keeps
// the dragged position in the engine's position registry, so that it survives a rebuild and
// belongs to the preview's identity rather than to this stage.
//
// Lifetime: made by the stage's owner (a QObject child of it) with the engine's registry, which it
// shares. Runs on the UI event loop.

#include "preview/screens/preview_drag_geometry.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <memory>
#include <string>

namespace trevix {

struct TrevixDeviceProfile;

// The device's place on a stage of one size: all in the stage's logical pixels, but the handles,
// which lie in the unscaled device body.
struct PreviewStageDeviceLayout {
  struct Handle {
    std::string key;
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
  };
  bool shown = false;
  PreviewSize body;
  PreviewSize scaled;
  PreviewOffset topLeft;
  // Scaled width per body width: turns a drag measured in the body into stage pixels.
  double dragFactor = 0;
  double bodyRadius = 0;
  std::vector<Handle> handles;

  static PreviewStageDeviceLayout of(const TrevixDeviceProfile& profile, PreviewSize canvas,
                                     NormalizedPreviewPosition position);
};

class PreviewStageModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString previewIdentity READ previewIdentity WRITE setPreviewIdentity NOTIFY changed)
  // The key of the child the stage shows; it names the stage when no identity is given.
  Q_PROPERTY(QString childKey READ childKey WRITE setChildKey NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY paddingChanged)
  Q_PROPERTY(double topPadding READ topPadding WRITE setTopPadding NOTIFY paddingChanged)
  // The box the device may take, from the view.
  Q_PROPERTY(double canvasWidth READ canvasWidth WRITE setCanvasWidth NOTIFY canvasChanged)
  Q_PROPERTY(double canvasHeight READ canvasHeight WRITE setCanvasHeight NOTIFY canvasChanged)

  Q_PROPERTY(QString identity READ identity NOTIFY changed)
  Q_PROPERTY(QString profileId READ profileId NOTIFY changed)
  Q_PROPERTY(double sidePadding READ sidePadding NOTIFY paddingChanged)
  Q_PROPERTY(QString bezelColor READ bezelColor CONSTANT)
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(bool deviceShown READ deviceShown NOTIFY changed)
  Q_PROPERTY(double deviceX READ deviceX NOTIFY changed)
  Q_PROPERTY(double deviceY READ deviceY NOTIFY changed)
  Q_PROPERTY(double deviceWidth READ deviceWidth NOTIFY changed)
  Q_PROPERTY(double deviceHeight READ deviceHeight NOTIFY changed)
  Q_PROPERTY(double deviceScale READ deviceScale NOTIFY changed)
  Q_PROPERTY(double bodyWidth READ bodyWidth NOTIFY changed)
  Q_PROPERTY(double bodyHeight READ bodyHeight NOTIFY changed)
  Q_PROPERTY(double bodyRadius READ bodyRadius NOTIFY changed)
  // Each {key, x, y, width, height} in the unscaled body.
  Q_PROPERTY(QVariantList handles READ handles NOTIFY changed)

 public:
  static constexpr const char* kFallbackIdentity = "trevix-code-preview-stage";
  static constexpr const char* kFirstProfile = "iphone-17";
  static constexpr const char* kSecondProfile = "iphone-17-pro-max";

  PreviewStageModel(std::shared_ptr<PreviewPositionRegistry> registry, QObject* parent = nullptr);

  QString previewIdentity() const { return m_previewIdentity; }
  void setPreviewIdentity(const QString& identity);
  QString childKey() const { return m_childKey; }
  void setChildKey(const QString& key);
  bool dark() const { return m_dark; }
  void setDark(bool dark);
  bool compact() const { return m_compact; }
  void setCompact(bool compact);
  double topPadding() const { return m_topPadding; }
  void setTopPadding(double padding);
  double canvasWidth() const { return m_canvas.width; }
  void setCanvasWidth(double width);
  double canvasHeight() const { return m_canvas.height; }
  void setCanvasHeight(double height);

  QString identity() const;
  QString profileId() const { return QString::fromStdString(m_profileId); }
  double sidePadding() const { return m_compact ? 12 : 16; }
  static QString bezelColor() { return QStringLiteral("#111113"); }
  static QString label() { return QStringLiteral("Interactive project preview"); }
  bool deviceShown() const { return m_layout.shown; }
  double deviceX() const { return m_layout.topLeft.x; }
  double deviceY() const { return m_layout.topLeft.y; }
  double deviceWidth() const { return m_layout.scaled.width; }
  double deviceHeight() const { return m_layout.scaled.height; }
  double deviceScale() const { return m_layout.dragFactor; }
  double bodyWidth() const { return m_layout.body.width; }
  double bodyHeight() const { return m_layout.body.height; }
  double bodyRadius() const { return m_layout.bodyRadius; }
  QVariantList handles() const;

  // The island's tap: the other phone model; the stored position is a fraction and stays.
  Q_INVOKABLE void toggleProfile();
  // A pan update on a handle, in the unscaled body.
  Q_INVOKABLE void drag(double dx, double dy);
  // Reads the stored position again (another stage of the same identity moved it).
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  // The device's place and look; the stage's padding and canvas apart, so that the padding the
  // view lays the canvas out by does not hear the canvas it sets.
  void changed();
  void paddingChanged();
  void canvasChanged();

 private:
  void relayout();

  std::shared_ptr<PreviewPositionRegistry> m_registry;
  QString m_previewIdentity;
  QString m_childKey;
  bool m_dark = false;
  bool m_compact = false;
  double m_topPadding = 0;
  PreviewSize m_canvas;
  std::string m_profileId = kFirstProfile;
  PreviewStageDeviceLayout m_layout;
};

}  // namespace trevix
