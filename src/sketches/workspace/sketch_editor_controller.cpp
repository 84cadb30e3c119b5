/*
 * Keeps the attach action and latest report of one bound editor, known by its address alone, and
 * ignores updates and unbinds from any other.
 */
#include "sketches/workspace/sketch_editor_controller.h"

#include <cmath>

namespace trevix {

void SketchEditorController::bind(AttachAction attach, const void* editor) {
  m_attach = std::move(attach);
  m_boundEditor = editor;
}

void SketchEditorController::unbind(const void* editor) {
  // A new editor may bind before the old one goes; the old one's late unbind must not clear the
  // new binding.
  if (editor != m_boundEditor) return;
  m_boundEditor = nullptr;
  m_attach = nullptr;
}

void SketchEditorController::update(Report report, const void* editor) {
  if (editor == nullptr || editor != m_boundEditor) return;
  const bool changed = report.tool != m_report.tool ||
                       report.markerStrength != m_report.markerStrength ||
                       report.canUndo != m_report.canUndo || report.canRedo != m_report.canRedo ||
                       report.hasElements != m_report.hasElements ||
                       std::abs(report.scale - m_report.scale) >= kScaleTolerance;
  m_report = report;
  if (changed) notifyListeners();
}

QCoro::Task<void> SketchEditorController::attach() {
  if (!m_attach) co_return;
  // The copy keeps the action alive if the editor unbinds during the wait.
  const AttachAction action = m_attach;
  co_await action();
}

}  // namespace trevix
