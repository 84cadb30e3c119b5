#include "backend/embedded/server/functions/email_sign_in_functions.h"

#include "backend/api/backend_value.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

// The user record keeps a name the user chose; the account document is written once.
IssuedSignIn issueAccount(EmbeddedAuthServer& auth, EmbeddedDocumentServer& documents, Clock& clock,
                          const std::string& accountId, const std::string& address) {
  const std::optional<AuthUser> known = auth.user(accountId);
  auth.setUserProfile(AuthUser{accountId, known ? known->displayName : std::nullopt, address});

  const std::string path = kAccountsRoot + accountId;
  const StoredDocument stored = documents.getDocument(path, accountId);
  bool created = false;
  if (!stored.data) {
    const std::string now = clock.now().toIso8601();
    DocumentData data{{"accountId", accountId},
                      {"email", address},
                      {"createdAt", BackendValue::serverTimestamp()},
                      {"createdAtIso8601", now},
                      {"updatedAt", BackendValue::serverTimestamp()},
                      {"updatedAtIso8601", now}};
    DocumentWrite write{
        DocumentWrite::Kind::Set, DocumentReference(path), SetMode::Overwrite, std::move(data), {}};
    // Written only when still missing: the precondition fails "aborted" on a race.
    documents.commit({write}, {ReadPrecondition{path, false, 0}}, accountId);
    created = true;
  }
  return IssuedSignIn{auth.createCustomToken(accountId), created};
}

// A plain coroutine (not a capturing lambda) so that what it uses lives in its own frame.
QCoro::Task<Value> answerOf(std::shared_ptr<EmailSignInService> service,
                            Value (EmailSignInService::*operation)(const Value&), Value payload) {
  co_return ((*service).*operation)(payload);
}

}  // namespace

void installEmailSignInFunctions(EmbeddedBackendServer& server, Clock& clock,
                                 std::shared_ptr<SignInCodeDelivery> delivery,
                                 bool developmentMode) {
  auto issuer = [auth = server.auth(), documents = server.documents(), &clock](
                    const std::string& accountId, const std::string& address) {
    return issueAccount(*auth, *documents, clock, accountId, address);
  };
  auto service = std::make_shared<EmailSignInService>(clock, std::move(delivery), std::move(issuer),
                                                      developmentMode);
  server.functions()->registerHandler("requestEmailOtp", [service](CallableRequest request) {
    return answerOf(service, &EmailSignInService::request, std::move(request.data));
  });
  server.functions()->registerHandler("verifyEmailOtp", [service](CallableRequest request) {
    return answerOf(service, &EmailSignInService::verify, std::move(request.data));
  });
}

}  // namespace trevix
