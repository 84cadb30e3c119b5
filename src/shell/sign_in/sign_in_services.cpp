/*
 * Keeps one services object per QML engine as a named child of that engine, so that code holding
 * only the engine can find it. The constructor and find() must use the same name.
 */
#include "shell/sign_in/sign_in_services.h"

#include <QtQml/QQmlEngine>

namespace trevix {

namespace {

constexpr char kSignInServicesName[] = "trevix-sign-in-services";

}  // namespace

SignInServices::SignInServices(QQmlEngine& engine, Services services)
    : QObject(&engine), m_services(std::move(services)) {
  setObjectName(QString::fromLatin1(kSignInServicesName));
}

SignInServices& SignInServices::install(QQmlEngine& engine, Services services) {
  if (SignInServices* installed = find(&engine)) {
    // Replaced in place, so pointers from an earlier find() stay valid; a session already copied
    // out is not changed.
    installed->m_services = std::move(services);
    return *installed;
  }
  return *new SignInServices(engine, std::move(services));
}

SignInServices* SignInServices::find(const QQmlEngine* engine) {
  if (!engine) return nullptr;
  return engine->findChild<SignInServices*>(QString::fromLatin1(kSignInServicesName),
                                            Qt::FindDirectChildrenOnly);
}

}  // namespace trevix
