/*
 * Builds the root QML object for a preview engine and turns that engine's later QML warnings into
 * render failures on the runtime. A creation error is reported at once and yields no root. The
 * view model is handed over as an initial property, so the component's bindings find it on their
 * first run, and it then becomes a child of the root.
 */
#include "preview_instance_quick_view.h"

#include "preview/runtime/preview_instance_runtime_impl.h"
#include "preview_instance_view.h"

#include <QtCore/QUrl>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlError>
#include <QtQuick/QQuickItem>

namespace trevix {

bool PreviewInstanceQuickView::isRenderFailure(const QQmlError& error) {
  if (error.messageType() == QtCriticalMsg || error.messageType() == QtFatalMsg) return true;
  // Matched as prefixes, so "TypeError: x is null" counts whatever its severity, while a plain
  // binding loop warning does not.
  static constexpr const char* kScriptErrors[] = {"TypeError:", "ReferenceError:", "RangeError:",
                                                  "SyntaxError:", "URIError:", "Error:"};
  const QString description = error.description();
  for (const char* kind : kScriptErrors) {
    if (description.startsWith(QLatin1String(kind))) return true;
  }
  return false;
}

std::unique_ptr<QObject> PreviewInstanceQuickView::mount(QQmlEngine& engine,
                                                         PreviewInstanceRuntimeImpl& runtime) {
  QQmlComponent component(&engine,
                          QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/PreviewInstanceApp.qml")));
  auto view = std::make_unique<PreviewInstanceView>(runtime);
  std::unique_ptr<QObject> root(component.createWithInitialProperties(
      {{QStringLiteral("view"), QVariant::fromValue<QObject*>(view.get())}}));
  if (!root) {
    runtime.reportRenderError(component.errorString().trimmed().toStdString());
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(root.get(), QQmlEngine::CppOwnership);
  // The parent takes the view before the unique_ptr lets go, so it has an owner at each step.
  view->setParent(root.get());
  view.release();
  // With the root as context object the connection ends with it, which keeps the captured runtime
  // reference from being used after the root is gone.
  QObject::connect(&engine, &QQmlEngine::warnings, root.get(),
                   [&runtime](const QList<QQmlError>& warnings) {
                     for (const QQmlError& warning : warnings) {
                       if (!isRenderFailure(warning)) continue;
                       runtime.reportRenderError(warning.toString().toStdString());
                       return;
                     }
                   });
  return root;
}

}  // namespace trevix
