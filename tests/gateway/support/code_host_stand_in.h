#pragma once

// The code host's REST API as a scripted loopback server, the app settings a backend is opened
// with to reach it (its key made for the test program), and the answers the code host gives to
// the requests the backend makes. A fixture that needs it takes it as its first base, so that the
// server exists before the backend is opened.

#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/crypto.h"
#include "base/value.h"
#include "net/scripted_http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix::test {

class CodeHostStandIn {
 public:
  static constexpr const char* kAppId = "1234";
  static constexpr const char* kInstallationId = "77";
  static constexpr const char* kRepositoryId = "42";
  static constexpr const char* kToken = "ghs_repository_token";
  using Reply = ScriptedHttpServer::Reply;

  // One RSA key per test program: making one is slow under the sanitizers.
  static const std::string& appKeyPem() {
    static const std::string pem = [] {
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long length = BIO_get_mem_data(out.get(), &data);
      return std::string(data, static_cast<std::size_t>(length));
    }();
    return pem;
  }

  EmbeddedBackendConfiguration backendConfiguration() const {
    EmbeddedBackendConfiguration configuration;
    configuration.codeHost = CodeHostSettings{
        .apiAddress = api.address(), .appId = kAppId, .privateKeyPem = appKeyPem()};
    return configuration;
  }

  static Reply json(int status, const Value& body) {
    Reply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(body.dump());
    return reply;
  }
  // "Create an installation access token for an app".
  static Reply tokenReply() {
    return json(201,
                Value{{"token", kToken},
                      {"expires_at", "2026-12-16T13:00:00Z"},
                      {"permissions", Value{{"contents", "write"}, {"pull_requests", "write"}}},
                      {"repository_selection", "selected"}});
  }
  static Reply repositoryReply() {
    return json(200, Value{{"id", 42},
                           {"name", "widgets"},
                           {"full_name", "octo/widgets"},
                           {"owner", Value{{"login", "octo"}}}});
  }
  // "Get a pull request", as the code host shows number 7.
  static Value pullRequest(const std::string& headSha, bool draft) {
    return Value{{"number", 7},
                 {"node_id", "PR_node7"},
                 {"state", "open"},
                 {"draft", draft},
                 {"merged", false},
                 {"head", Value{{"ref", "rivu/ticket-1"}, {"sha", headSha}}},
                 {"base", Value{{"ref", "main"}, {"repo", Value{{"id", 42}}}}}};
  }
  static Value mergedPullRequest(const std::string& headSha, const std::string& mergeSha) {
    Value pull = pullRequest(headSha, false);
    pull["state"] = "closed";
    pull["merged"] = true;
    pull["merge_commit_sha"] = mergeSha;
    return pull;
  }
  static Reply readyReply() {
    return json(200, Value{{"data", Value{{"markPullRequestReadyForReview",
                                           Value{{"pullRequest", Value{{"isDraft", false}}}}}}}});
  }
  static Reply mergeReply(const std::string& mergeSha) {
    return json(200, Value{{"sha", mergeSha}, {"merged", true}, {"message", "Merged"}});
  }

  // Whether a bearer header carries a token of the app, signed with its key and naming it.
  static bool isAppToken(const QByteArray& authorization) {
    const std::string text = authorization.toStdString();
    if (!text.starts_with("Bearer ")) return false;
    const std::string jwt = text.substr(7);
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    const std::optional<Value> claims =
        tryParseJson(base64UrlDecode(jwt.substr(first + 1, second - first - 1)));
    if (!claims || claims->value("iss", std::string()) != kAppId) return false;
    const std::string signature = base64UrlDecode(jwt.substr(second + 1));
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(appKeyPem().data(), static_cast<int>(appKeyPem().size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    const std::string signedPart = jwt.substr(0, second);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signedPart.data()),
                            signedPart.size()) == 1;
  }

  ScriptedHttpServer api;
};

}  // namespace trevix::test
