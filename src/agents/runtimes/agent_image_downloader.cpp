#include "agents/runtimes/agent_image_downloader.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/future.h"
#include "base/clock.h"

#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace trevix {

HttpAgentImageDownloader::HttpAgentImageDownloader(Clock& clock, std::int64_t byteLimit)
    : m_clock(clock), m_byteLimit(byteLimit) {}

QCoro::Task<DownloadedImage> HttpAgentImageDownloader::download(std::string address) {
  const AgentStateError tooLarge("Image attachment exceeds the 20 MB limit.");
  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(QUrl(QString::fromStdString(address)));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = manager->get(request);

  Completer<void> finished;
  auto body = std::make_shared<std::string>();
  auto failure = std::make_shared<std::exception_ptr>();
  const std::int64_t limit = m_byteLimit;
  std::unique_ptr<Timer> stall;
  // Connecting, the answer's head and every gap between two chunks each get their own limit.
  auto restartStall = [&stall, this, finished, failure]() {
    stall = m_clock.singleShot(kStepLimit, [finished, failure] {
      if (!*failure) {
        *failure = std::make_exception_ptr(
            AgentRequestTimedOut("Image attachment download did not answer."));
      }
      finished.tryComplete();
    });
  };
  restartStall();
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                   [reply, limit, failure, finished, tooLarge] {
                     const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                     if (length.isValid() && length.toLongLong() > limit) {
                       *failure = std::make_exception_ptr(tooLarge);
                       finished.tryComplete();
                     }
                   });
  QObject::connect(reply, &QNetworkReply::readyRead, reply,
                   [reply, limit, failure, finished, body, tooLarge, &restartStall] {
                     const QByteArray chunk = reply->readAll();
                     body->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                     if (static_cast<std::int64_t>(body->size()) > limit) {
                       *failure = std::make_exception_ptr(tooLarge);
                       finished.tryComplete();
                       return;
                     }
                     restartStall();
                   });
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished.tryComplete(); });
  co_await finished.future();
  stall.reset();
  QObject::disconnect(reply, nullptr, nullptr, nullptr);
  reply->abort();

  if (*failure) std::rethrow_exception(*failure);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError && status == 0) {
    throw AgentStateError("Image attachment download failed: " +
                          reply->errorString().toStdString());
  }
  if (status < 200 || status > 299) {
    throw AgentStateError("Image attachment download returned " + std::to_string(status) + ".");
  }
  const QByteArray extra = reply->readAll();
  body->append(extra.constData(), static_cast<std::size_t>(extra.size()));
  if (static_cast<std::int64_t>(body->size()) > limit) throw tooLarge;
  std::string mimeType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
  if (const auto semicolon = mimeType.find(';'); semicolon != std::string::npos) {
    mimeType.resize(semicolon);
  }
  while (!mimeType.empty() && mimeType.back() == ' ') mimeType.pop_back();
  if (mimeType.empty()) mimeType = "image/png";
  if (mimeType.rfind("image/", 0) != 0) throw AgentStateError("Attachment is not an image.");
  if (body->empty()) throw AgentStateError("Image attachment is empty.");
  co_return DownloadedImage{std::move(mimeType), std::move(*body)};
}

}  // namespace trevix
