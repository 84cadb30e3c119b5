/*
 * Gives QML the evidence thumbnail size and spacing straight from the constants in
 * TicketRequestEvidenceText, through a singleton parented to the engine that asks for it.
 */
#include "shell_layout.h"

#include "shell/texts/ticket_request_evidence_text.h"

#include <QtQml/QQmlEngine>

namespace trevix {

ShellLayout::ShellLayout(QObject* parent) : QObject(parent) {}

ShellLayout* ShellLayout::create(QQmlEngine* engine, QJSEngine*) {
  return new ShellLayout(engine);
}

double ShellLayout::evidenceThumbnailSize() {
  return TicketRequestEvidenceText::kThumbnailSize;
}

double ShellLayout::evidenceSpacing() {
  return TicketRequestEvidenceText::kSpacing;
}

}  // namespace trevix
