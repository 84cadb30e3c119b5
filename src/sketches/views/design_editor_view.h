#pragma once

// The design editor for QML: the engine of one editor page and its view host. It gives the
// canvas item the engine and tells it what changed; gives the controls their state (the tool,
// the select glyph, the zoom label, undo and redo) and actions; opens the editor's sheets (text,
// icon chooser, brush thickness) over the page from the components the page gives it; reads and
// writes the clipboard; and runs the engine's post-frame work one frame later on the engine's
// clock.
//
// Lifetime: made by the workspace scope for one editor page, a QObject child of the page item,
// and gone with it; its engine is disposed then (writing history and viewport at once). The
// sheets' tasks hold only guarded pointers to the page and the components, and complete with
// nothing when the page goes. Runs on the GUI thread.

#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_state.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>

namespace trevix {

class StringResolver;
class StringValue;
class Timer;

class DesignEditorView final : public QObject, public DesignEditorHost {
  Q_OBJECT
  Q_PROPERTY(QString editorKey READ editorKey CONSTANT)
  Q_PROPERTY(QString tool READ tool NOTIFY stateChanged)
  Q_PROPERTY(int selectGlyph READ selectGlyph NOTIFY stateChanged)
  Q_PROPERTY(QString zoomLabel READ zoomLabel NOTIFY stateChanged)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY stateChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY stateChanged)
  Q_PROPERTY(QVariantList tools READ tools CONSTANT)
  Q_PROPERTY(QVariantMap rules READ rules CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(QVariantMap glyphs READ glyphs CONSTANT)

 public:
  struct Inputs {
    // The engine's inputs; the view is their host.
    DesignEditorState::Inputs editor;
    QString editorKey;
    QPointer<QQuickItem> page;
    std::shared_ptr<const StringResolver> resolver;
  };

  DesignEditorView(Inputs inputs, QObject* parent = nullptr);
  ~DesignEditorView() override;

  const std::shared_ptr<DesignEditorState>& engine() const { return m_engine; }
  QString editorKey() const { return m_editorKey; }
  QString tool() const;
  int selectGlyph() const;
  QString zoomLabel() const;
  bool canUndo() const;
  bool canRedo() const;
  QVariantList tools() const;
  static QVariantMap rules();
  QVariantMap texts() const;
  static QVariantMap glyphs();

  // The canvas item, which lays the viewport box out and takes the focus.
  void setCanvas(QQuickItem* canvas);
  QQuickItem* canvas() const { return m_canvas; }

  // From QML.
  Q_INVOKABLE void setSheets(QQmlComponent* text, QQmlComponent* icons, QQmlComponent* brush);
  // The page is shown: the engine opens.
  Q_INVOKABLE void start();
  Q_INVOKABLE void selectTool(const QString& tool);
  Q_INVOKABLE void showBrushThickness();
  Q_INVOKABLE void chooseBrushStrength(const QString& strength);
  Q_INVOKABLE void zoomIn();
  Q_INVOKABLE void zoomOut();
  Q_INVOKABLE void resetZoom();
  Q_INVOKABLE void undo();
  Q_INVOKABLE void redo();
  Q_INVOKABLE static int glyphOf(const QString& name);

  // DesignEditorHost.
  std::optional<QSizeF> viewportBoxSize() const override;
  QPointF globalToViewport(QPointF global) const override;
  double screenWidth() const override;
  void requestFrame() override;
  void takeFocus() override;
  void changed(unsigned changes) override;
  QCoro::Task<std::optional<std::string>> showTextSheet(DesignTextSheetRequest request) override;
  QCoro::Task<const IconCatalogEntry*> showIconChooser() override;
  QCoro::Task<void> showBrushThickness(
      RivuSketchMarkerStrength current,
      std::function<void(RivuSketchMarkerStrength)> onChoose) override;
  QCoro::Task<std::optional<std::string>> clipboardText() override;
  void setClipboardText(std::string text) override;

 Q_SIGNALS:
  void stateChanged();
  // What changed in the engine (DesignEditorChange bits), for the canvas.
  void editorChanged(unsigned changes);

 private:
  QString text(const StringValue& value) const;

  QString m_editorKey;
  QPointer<QQuickItem> m_page;
  QPointer<QQuickItem> m_canvas;
  std::shared_ptr<const StringResolver> m_resolver;
  QPointer<QQmlComponent> m_textSheet;
  QPointer<QQmlComponent> m_iconSheet;
  QPointer<QQmlComponent> m_brushSheet;
  std::function<void(RivuSketchMarkerStrength)> m_brushChoice;
  std::unique_ptr<Timer> m_frame;
  std::shared_ptr<DesignEditorState> m_engine;
};

}  // namespace trevix
