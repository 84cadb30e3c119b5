#pragma once

// The side panes' content fades for QML (`PanelFadeRules.extents(...)`), one stateless instance
// per engine: how far a pane's content fades under its edges, from the scroll metrics of its
// nearest vertical scrollable (panel_fade_extents.h).

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace trevix {

class PanelFadeRules : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(PanelFadeRules)
  QML_SINGLETON

 public:
  explicit PanelFadeRules(QObject* parent = nullptr) : QObject(parent) {}

  // {"top", "bottom", "topOpacity"}.
  Q_INVOKABLE QVariantMap extents(double pixels, double minExtent, double maxExtent,
                                  double viewport) const;
};

}  // namespace trevix
