/*
 * Serves HTTP/1.1 on the loopback address with Qt sockets and coroutines. An accepted socket gets
 * a connection object and one serving coroutine, which reads a request head, gives the handler an
 * exchange, finishes the answer, reads off the unused request body and starts over. The connection
 * holds the input buffer and the body framing, which parsing a head resets, so requests on one
 * connection are answered strictly one after another. Socket signals do no work themselves; they
 * wake the coroutine that waits to read or write. A WebSocket upgrade takes the socket and the
 * unread bytes out of the connection, which ends its HTTP loop.
 */
#include "preview/gateway/http_server.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/text.h"
#include "preview/gateway/http_text_p.h"
#include "preview/gateway/server_web_socket.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace trevix {

namespace {

// A request head beyond this is refused (431); browsers send a few kilobytes.
constexpr qsizetype kMaxRequestHead = 64 * 1024;
// Pending output beyond this makes a writer wait for the browser; output goes to the socket in
// slices of at most kWriteSlice.
constexpr qint64 kWriteHighWater = 512 * 1024;
constexpr qsizetype kWriteSlice = 256 * 1024;
// An answer that leaves more of its request body unread than this closes the connection instead
// of reading the rest.
constexpr std::uint64_t kMaxDrainedBody = 1024 * 1024;
// Bounds a chunk-size or trailer line whose line end has not arrived: with more than 4096 bytes
// buffered and no CRLF the body is refused.
constexpr std::size_t kMaxChunkLine = 4096;

// Thrown while a head is read, it becomes a bare refusal with this status. Thrown from a body
// read, it reaches the handler, or drainBody, as an Error.
class BadHttpRequest : public Error {
 public:
  explicit BadHttpRequest(int status = 400)
      : Error("http_bad_request", "The request is not valid HTTP/1.1."), status(status) {}
  int status;
};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // The status line needs some phrase, so an unlisted code still gets one: 418 goes out as
      // "418 Status".
      return "Status";
  }
}

// Whether a comma-separated header holds `token` (any case), ignoring parameters.
bool headerHasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& value : values) {
    for (const std::string& piece : text::split(value, ",")) {
      // The piece is lowered but the token is not, so callers pass it in lower case. "keep-alive,
      // Upgrade" holds "upgrade".
      const std::string name = http::lower(http::trim(text::split(piece, ";").front()));
      if (name == token) return true;
    }
  }
  return false;
}

// gzip or x-gzip with a quality above zero.
bool acceptsGzip(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    for (const std::string& piece : text::split(value, ",")) {
      const std::vector<std::string> parts = text::split(piece, ";");
      const std::string name = http::lower(http::trim(parts.front()));
      if (name != "gzip" && name != "x-gzip") continue;
      bool refused = false;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string parameter = http::lower(http::trim(parts[i]));
        if (parameter.starts_with("q=")) {
          const std::string quality = parameter.substr(2);
          // A quality made up of zeros and dots is a refusal: "0" and "0.000" refuse, while "0.5"
          // holds a 5 and accepts.
          refused = quality.find_first_not_of("0.") == std::string::npos;
        }
      }
      if (!refused) return true;
    }
  }
  return false;
}

// Lower-case hexadecimal without a prefix, as a chunk-size line wants it: 255 gives "ff", 4096
// gives "1000". A 64-bit size needs at most 16 of the 20 places.
std::string hexLength(std::size_t size) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  return std::string(digits, end);
}

}  // namespace

HttpConnectionClosed::HttpConnectionClosed()
    : Error("http_connection_closed", "The browser's connection was closed.") {}

// Compares exactly: parseHead stores names in lower case, so the name has to be given that way.
// The first of several equal headers wins.
std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpServerRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

bool HttpServerRequest::isWebSocketUpgrade() const {
  return method == "GET" && headerHasToken(headerValues("upgrade"), "websocket") &&
         headerHasToken(headerValues("connection"), "upgrade") &&
         !http::trim(header("sec-websocket-key").value_or("")).empty() &&
         http::trim(header("sec-websocket-version").value_or("")) == "13";
}

namespace internal {

// One browser connection while it speaks HTTP: its socket, the bytes read and not yet used, the
// framing of the current request's body, and the waits of its reader and writer.
struct HttpServerConnection {
  enum class Framing { none, length, chunked };
  // The next thing expected in a chunked body. "5\r\nhello\r\n0\r\n\r\n" passes through size,
  // data, dataEnd, size and trailers, where the empty line ends the body.
  enum class ChunkStep { size, data, dataEnd, trailers };

  HttpServerConnection(Clock& clock, QTcpSocket* socket) : clock(clock), socket(socket) {}
  ~HttpServerConnection() { drop(); }

  Clock& clock;
  // Turns null by itself if Qt deletes the socket, and is set to null when the connection drops it
  // or hands it to a WebSocket; check it again after each wait.
  QPointer<QTcpSocket> socket;
  // May hold more than the current request: bytes behind its end belong to the next request, or to
  // the WebSocket after an upgrade.
  QByteArray buffer;
  bool closed = false;
  bool upgraded = false;
  // One slot for the reader and one for the writer. A second wait of the same kind would replace
  // the first, which would then not be woken.
  std::optional<Completer<void>> readable;
  std::optional<Completer<void>> writable;

  Framing framing = Framing::none;
  // Bytes still to come of the whole body under length framing, but of the current chunk alone
  // under chunked framing.
  std::uint64_t remaining = 0;
  ChunkStep chunkStep = ChunkStep::size;
  bool bodyDone = true;
  bool continuePending = false;

  // The signal handlers hold weak pointers, so they don't keep the connection alive; the serving
  // coroutine and the exchange do. With the socket as context they go away together with it.
  void attach(const std::shared_ptr<HttpServerConnection>& self) {
    const std::weak_ptr<HttpServerConnection> weak = self;
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak] {
      if (const auto connection = weak.lock()) wake(connection->readable);
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [weak] {
      if (const auto connection = weak.lock()) wake(connection->writable);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak] {
      if (const auto connection = weak.lock()) connection->markClosed();
    });
  }

  static void wake(std::optional<Completer<void>>& waiting) {
    if (!waiting) return;
    // The slot is emptied before the completer fires, so a coroutine that continues at once can
    // store its next wait there without losing it.
    const Completer<void> completer = *waiting;
    waiting.reset();
    completer.tryComplete();
  }

  void markClosed() {
    closed = true;
    wake(readable);
    wake(writable);
  }

  // Aborts the socket (unless a WebSocket took it over) and wakes whoever waits.
  void drop() {
    // The pointer is cleared and the signals are cut before abort, so abort cannot come back in
    // through the disconnected handler. Deletion is deferred because this can run inside one of
    // the socket's own signals. A second call finds no socket and just wakes the waiters.
    if (socket && !upgraded) {
      QTcpSocket* held = socket;
      socket = nullptr;
      held->disconnect();
      held->abort();
      held->deleteLater();
    }
    markClosed();
  }

  // Waits for more input; false when the connection ended or stayed silent past the limit.
  QCoro::Task<bool> awaitInput(Duration limit) {
    // Bytes that have already arrived are taken without waiting, as readyRead is not emitted again
    // for them. This comes before the closed check, so input received before a disconnect is still
    // used.
    if (socket && socket->bytesAvailable() > 0) {
      buffer.append(socket->readAll());
      co_return true;
    }
    if (closed) co_return false;
    Completer<void> waiting;
    readable = waiting;
    // The timeout wakes the same completer as input does; the flag tells the two apart.
    bool timedOut = false;
    const auto timer = clock.singleShot(limit, [this, &timedOut] {
      timedOut = true;
      wake(readable);
    });
    co_await waiting.future();
    if (closed || timedOut || !socket) co_return false;
    buffer.append(socket->readAll());
    co_return true;
  }

  // Hands the bytes to the socket a slice at a time, each once the browser has taken most of the
  // last: a large answer is never one large write, which costs more the more it asks to write.
  QCoro::Task<void> writeRaw(QByteArray bytes) {
    // 600 KiB goes out as slices of 256, 256 and 88 KiB. If the browser has taken nothing by then,
    // the pending 600 KiB exceed the 512 KiB mark and the writer waits until they no longer do.
    qsizetype offset = 0;
    do {
      if (closed || !socket) throw HttpConnectionClosed();
      const qsizetype slice = std::min<qsizetype>(kWriteSlice, bytes.size() - offset);
      socket->write(bytes.constData() + offset, slice);
      offset += slice;
      while (socket && !closed && socket->bytesToWrite() > kWriteHighWater) {
        Completer<void> waiting;
        writable = waiting;
        bool timedOut = false;
        const auto timer = clock.singleShot(HttpServer::kIdleTimeout, [this, &timedOut] {
          timedOut = true;
          wake(writable);
        });
        co_await waiting.future();
        // Dropping sets closed, which ends the waiting loop, and the checks at the top of the loop
        // or after it then throw to the caller.
        if (timedOut) drop();
      }
    } while (offset < bytes.size());
    if (closed || !socket) throw HttpConnectionClosed();
  }

  // The next request head; nothing when the browser closed the connection or left it idle.
  QCoro::Task<std::optional<HttpServerRequest>> readHead() {
    while (true) {
      while (buffer.startsWith("\r\n")) buffer.remove(0, 2);
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end >= 0) {
        // What follows the blank line stays in the buffer, where readBodyPiece or the next
        // readHead finds it.
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        co_return parseHead(head);
      }
      if (buffer.size() > kMaxRequestHead) throw BadHttpRequest(431);
      if (!co_await awaitInput(HttpServer::kIdleTimeout)) co_return std::nullopt;
    }
  }

  // Splits the request line and headers and sets up the body framing, so it has to run before
  // readBodyPiece. "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1", the path "/a" and the query
  // "b=1". Targets that don't start with a slash are refused.
  HttpServerRequest parseHead(const QByteArray& head) {
    const std::vector<std::string> lines = text::split(head.toStdString(), "\r\n");
    const std::vector<std::string> first = text::split(lines.front(), " ");
    if (first.size() != 3 || first[0].empty() || !first[1].starts_with("/") ||
        (first[2] != "HTTP/1.1" && first[2] != "HTTP/1.0")) {
      throw BadHttpRequest();
    }
    HttpServerRequest request;
    request.method = first[0];
    request.target = first[1];
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::size_t colon = line.find(':');
      // Refuses an empty name, a missing colon, a continuation line and blanks before the colon,
      // as in "Host : x", so a name has one reading.
      if (colon == 0 || colon == std::string::npos || line.front() == ' ' || line.front() == '\t' ||
          line.find_first_of(" \t") < colon) {
        throw BadHttpRequest();
      }
      request.headers.emplace_back(http::lower(line.substr(0, colon)),
                                   std::string(http::trim(line.substr(colon + 1))));
    }
    // A marker for head(), which must not use chunks for HTTP/1.0. A browser cannot send it,
    // because a line that starts with a colon was refused above.
    if (first[2] == "HTTP/1.0") request.headers.emplace_back(":version", "1.0");
    const QHostAddress peer = socket ? socket->peerAddress() : QHostAddress();
    request.fromLoopback = !peer.isNull() && peer.isLoopback();

    // Exactly one framing: a request with both, or with an unknown coding, is refused.
    const std::vector<std::string> codings = request.headerValues("transfer-encoding");
    const std::vector<std::string> lengths = request.headerValues("content-length");
    framing = Framing::none;
    remaining = 0;
    if (!codings.empty()) {
      // The last coding of the last such header decides, since it frames the bytes on the wire:
      // "gzip, chunked" is read as chunks, "chunked, gzip" is refused.
      const std::vector<std::string> pieces = text::split(codings.back(), ",");
      if (!lengths.empty() || http::lower(http::trim(pieces.back())) != "chunked") {
        throw BadHttpRequest();
      }
      framing = Framing::chunked;
      chunkStep = ChunkStep::size;
    } else if (!lengths.empty()) {
      std::uint64_t length = 0;
      for (const std::string& value : lengths) {
        std::uint64_t parsed = 0;
        const std::string trimmed(http::trim(value));
        const auto [end, error] =
            std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
        // The whole value must be digits that fit 64 bits, and repeated headers must agree: "5"
        // twice means 5, while "5" with "6", "+5" or "5, 5" is refused. The first value has
        // nothing to be compared with.
        if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size() ||
            (&value != &lengths.front() && parsed != length)) {
          throw BadHttpRequest();
        }
        length = parsed;
      }
      // A declared length of 0 counts as no body, so bodyDone is true from the start.
      framing = length > 0 ? Framing::length : Framing::none;
      remaining = length;
    }
    bodyDone = framing == Framing::none;
    continuePending =
        !bodyDone && http::lower(request.header("expect").value_or("")) == "100-continue";
    return request;
  }

  // Gives the body in pieces of whatever size has arrived, without the chunk framing, and nothing
  // once it is complete. A silent or closed connection throws instead, so a cut body cannot pass
  // for a finished one.
  QCoro::Task<std::optional<std::string>> readBodyPiece() {
    // The go-ahead is held back until somebody reads the body, so a handler can answer without
    // asking for it.
    if (continuePending) {
      continuePending = false;
      co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (!bodyDone) {
      if (framing == Framing::length || chunkStep == ChunkStep::data) {
        if (buffer.isEmpty()) {
          if (!co_await awaitInput(HttpServer::kIdleTimeout)) throw HttpConnectionClosed();
          continue;
        }
        // Takes no more than the body has left: with 10 bytes remaining and 25 buffered, 10 are
        // taken and 15 stay for what follows.
        const auto take = static_cast<qsizetype>(
            std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(buffer.size())));
        std::string piece = buffer.left(take).toStdString();
        buffer.remove(0, take);
        remaining -= static_cast<std::uint64_t>(take);
        if (remaining == 0) {
          if (framing == Framing::length) {
            bodyDone = true;
          } else {
            // Chunk data is followed by a line end of its own, which must be consumed before the
            // next size line.
            chunkStep = ChunkStep::dataEnd;
          }
        }
        co_return piece;
      }
      const qsizetype end = buffer.indexOf("\r\n");
      if (end < 0) {
        if (static_cast<std::size_t>(buffer.size()) > kMaxChunkLine) throw BadHttpRequest();
        if (!co_await awaitInput(HttpServer::kIdleTimeout)) throw HttpConnectionClosed();
        continue;
      }
      const std::string line = buffer.left(end).toStdString();
      buffer.remove(0, end + 2);
      switch (chunkStep) {
        case ChunkStep::size: {
          // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" announces 26
          // bytes. An empty, partly numeric or overflowing size is refused.
          const std::string digits(http::trim(text::split(line, ";").front()));
          std::uint64_t size = 0;
          const auto [stop, error] =
              std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) {
            throw BadHttpRequest();
          }
          remaining = size;
          chunkStep = size == 0 ? ChunkStep::trailers : ChunkStep::data;
          break;
        }
        case ChunkStep::dataEnd:
          // Text here means that the chunk was longer than its announced size, so the framing can
          // no longer be relied on.
          if (!line.empty()) throw BadHttpRequest();
          chunkStep = ChunkStep::size;
          break;
        case ChunkStep::trailers:
          // Trailer fields are read and discarded; the empty line ends the body.
          if (line.empty()) bodyDone = true;
          break;
        case ChunkStep::data:
          // Not reached: the branch above handles chunk data before a line is looked for.
          break;
      }
    }
    co_return std::nullopt;
  }

  // Reads what the answer left of the request body; false when that is too much to wait for.
  QCoro::Task<bool> drainBody() {
    if (bodyDone) co_return true;
    if (continuePending) co_return false;  // the browser waits for a word it will not get
    // Body bytes left in the buffer would be parsed as the next request's head, so they are read
    // off first. The count covers body data, not chunk framing.
    std::uint64_t drained = 0;
    try {
      while (std::optional<std::string> piece = co_await readBodyPiece()) {
        drained += piece->size();
        if (drained > kMaxDrainedBody) co_return false;
      }
    } catch (const Error&) {
      co_return false;
    }
    co_return true;
  }
};

}  // namespace internal

// Deflate in the gzip format, fast: answers go to loopback or through the relay, where speed
// matters more than the last bytes saved. Every piece is flushed, so a stream stays a stream.
class HttpServerExchange::Gzip {
 public:
  Gzip() {
    m_stream.zalloc = Z_NULL;
    m_stream.zfree = Z_NULL;
    m_stream.opaque = Z_NULL;
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&m_stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw Error("gzip_failed", "The answer could not be compressed.");
    }
  }
  ~Gzip() { deflateEnd(&m_stream); }
  // Not copyable, because zlib's internal state points back to this very stream.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Compresses one piece and returns all the output it yields. With `last` set it finishes the
  // stream, after which nothing more may be added.
  QByteArray deflate(std::string_view input, bool last) {
    QByteArray output;
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    m_stream.avail_in = static_cast<uInt>(input.size());
    char chunk[16384];
    int result = Z_OK;
    do {
      m_stream.next_out = reinterpret_cast<Bytef*>(chunk);
      m_stream.avail_out = sizeof chunk;
      result = ::deflate(&m_stream, last ? Z_FINISH : Z_SYNC_FLUSH);
      // Z_BUF_ERROR is let through on purpose: if the output exactly fills the 16384 bytes, the
      // loop goes round again, and that round may find nothing left to do.
      if (result == Z_STREAM_ERROR)
        throw Error("gzip_failed", "The answer could not be compressed.");
      output.append(chunk, static_cast<qsizetype>(sizeof chunk - m_stream.avail_out));
    } while (m_stream.avail_out == 0 || (last && result != Z_STREAM_END));
    return output;
  }

 private:
  z_stream m_stream{};
};

HttpServerExchange::HttpServerExchange(std::shared_ptr<internal::HttpServerConnection> connection,
                                       HttpServerRequest request)
    : m_connection(std::move(connection)), m_request(std::move(request)) {}

// Defaulted here, after Gzip is defined, since a unique_ptr needs the complete type to delete it.
HttpServerExchange::~HttpServerExchange() = default;

QCoro::Task<std::optional<std::string>> HttpServerExchange::readBody() {
  // The local copy keeps the connection alive across the wait, even if the exchange is destroyed
  // meanwhile.
  const std::shared_ptr<internal::HttpServerConnection> connection = m_connection;
  co_return co_await connection->readBodyPiece();
}

// Keeps earlier values of the same name, which headers such as set-cookie need; setHeader replaces
// them.
void HttpServerExchange::addHeader(std::string name, std::string value) {
  m_headers.emplace_back(http::lower(name), std::move(value));
}

void HttpServerExchange::setHeader(std::string name, std::string value) {
  std::string lower = http::lower(name);
  removeHeader(lower);
  m_headers.emplace_back(std::move(lower), std::move(value));
}

void HttpServerExchange::removeHeader(std::string_view name) {
  const std::string lower = http::lower(name);
  std::erase_if(m_headers, [&lower](const auto& header) { return header.first == lower; });
}

void HttpServerExchange::resetAnswer() {
  // Once the head is out, its status, headers and compression are settled, so the call does
  // nothing.
  if (m_headSent) return;
  m_status = 200;
  m_headers.clear();
  m_gzip.reset();
}

std::optional<std::string> HttpServerExchange::header(std::string_view name) const {
  const std::string lower = http::lower(name);
  for (const auto& [key, value] : m_headers) {
    if (key == lower) return value;
  }
  return std::nullopt;
}

// HEAD requests and the statuses 1xx, 204 and 304 carry no body; sent bytes would be taken for the
// start of the next answer.
bool HttpServerExchange::bodyAllowed() const {
  return m_request.method != "HEAD" && m_status != 204 && m_status != 304 &&
         !(m_status >= 100 && m_status < 200);
}

bool HttpServerExchange::compresses() const {
  const std::string encoding = http::trim(header("content-encoding").value_or(""));
  // A partial answer stays as it is, because its range counts bytes of the unchanged content, and
  // content that is already encoded is not packed twice.
  return bodyAllowed() && m_status != 206 && !header("content-range") &&
         (encoding.empty() || http::lower(encoding) == "identity") &&
         acceptsGzip(m_request.headerValues("accept-encoding"));
}

// Builds the head and fixes how the body is delimited. A `whole` answer gets its length; a
// streamed one gets chunks, or for HTTP/1.0 the end of the connection. The handler's own framing
// headers are replaced, and its "connection: close" has to be read before that header is removed.
QByteArray HttpServerExchange::head(bool whole, std::size_t length) {
  const bool http10 = m_request.header(":version").has_value();
  const bool keepAlive =
      !http10 && !headerHasToken(m_request.headerValues("connection"), "close") &&
      !headerHasToken(std::vector<std::string>{header("connection").value_or("")}, "close");
  removeHeader("content-length");
  removeHeader("transfer-encoding");
  removeHeader("connection");
  if (bodyAllowed()) {
    if (whole) {
      setHeader("content-length", std::to_string(length));
    } else if (!http10) {
      m_chunked = true;
      setHeader("transfer-encoding", "chunked");
    }
  } else if (m_request.method == "HEAD" && whole && length > 0) {
    // HEAD reports the length without the body: end("hello") announces 5 and sends none of it.
    setHeader("content-length", std::to_string(length));
  }
  // Without a length or chunks the body ends with the connection.
  const bool closes = !keepAlive || (bodyAllowed() && !whole && http10);
  if (closes) setHeader("connection", "close");
  std::string text =
      "HTTP/1.1 " + std::to_string(m_status) + " " + std::string(reasonPhrase(m_status)) + "\r\n";
  for (const auto& [name, value] : m_headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  m_headSent = true;
  // A body read after this point must not put a 100 Continue behind the answer's head.
  m_connection->continuePending = false;
  m_closeAfter = closes;
  return QByteArray::fromStdString(text);
}

QCoro::Task<void> HttpServerExchange::write(std::string bytes) {
  if (m_ended) throw Error("invalid_state", "The answer has already ended.");
  // The first write sends the head, so compression is decided here and later header changes have
  // no effect. Writing an empty string sends the head alone.
  if (!m_headSent) {
    if (compresses()) {
      setHeader("content-encoding", "gzip");
      m_gzip = std::make_unique<Gzip>();
    }
    co_await m_connection->writeRaw(head(false, 0));
  }
  if (!bodyAllowed() || bytes.empty()) co_return;
  QByteArray data = m_gzip ? m_gzip->deflate(bytes, false) : QByteArray::fromStdString(bytes);
  // An empty chunk would read "0" and so end the body early.
  if (data.isEmpty()) co_return;
  if (m_chunked) {
    // Five plain bytes go out as "5\r\nhello\r\n"; with gzip the size counts the compressed bytes.
    data.prepend(
        QByteArray::fromStdString(hexLength(static_cast<std::size_t>(data.size())) + "\r\n"));
    data.append("\r\n");
  }
  co_await m_connection->writeRaw(std::move(data));
}

QCoro::Task<void> HttpServerExchange::end(std::string lastBytes) {
  // Ending twice does nothing, unlike writing after the end, which throws.
  if (m_ended) co_return;
  if (!m_headSent) {
    QByteArray data = QByteArray::fromStdString(lastBytes);
    if (compresses() && !data.isEmpty()) {
      setHeader("content-encoding", "gzip");
      Gzip gzip;
      // Compressed in full before the head is built, so content-length states the compressed size.
      data = gzip.deflate(lastBytes, true);
    }
    // Set before the wait, so another end() during the write returns at once instead of sending a
    // second answer.
    m_ended = true;
    QByteArray answer = head(true, static_cast<std::size_t>(data.size()));
    // Head and body in one write: one segment for a small answer.
    if (bodyAllowed()) answer.append(data);
    co_await m_connection->writeRaw(std::move(answer));
    co_return;
  }
  if (!lastBytes.empty()) co_await write(std::move(lastBytes));
  // Set after the last write, because write() refuses an answer that has ended.
  m_ended = true;
  if (!bodyAllowed()) co_return;
  // Finishing the gzip stream yields its closing bytes, which need a chunk of their own before the
  // final zero chunk.
  QByteArray tail = m_gzip ? m_gzip->deflate({}, true) : QByteArray();
  if (m_chunked) {
    if (!tail.isEmpty()) {
      tail.prepend(
          QByteArray::fromStdString(hexLength(static_cast<std::size_t>(tail.size())) + "\r\n"));
      tail.append("\r\n");
    }
    tail.append("0\r\n\r\n");
  }
  if (!tail.isEmpty()) co_await m_connection->writeRaw(std::move(tail));
}

void HttpServerExchange::abort() {
  // Marks the answer as ended so that the serving loop does not try to complete it on the dropped
  // connection.
  m_ended = true;
  m_connection->drop();
}

// Answers the handshake and moves the socket into a ServerWebSocket. It is refused once a head has
// been sent, and throws HttpConnectionClosed when the browser has already gone.
std::shared_ptr<ServerWebSocket> HttpServerExchange::upgrade(
    std::optional<std::string> subprotocol) {
  if (m_headSent || !m_request.isWebSocketUpgrade()) {
    throw Error("invalid_state",
                "Only a WebSocket request that has no answer yet can be upgraded.");
  }
  const internal::HttpServerConnection& connection = *m_connection;
  if (connection.closed || !connection.socket) throw HttpConnectionClosed();
  const std::string key(http::trim(m_request.header("sec-websocket-key").value_or("")));
  // The WebSocket handshake's proof: the base64 form of the SHA-1 of the browser's key joined with
  // the protocol's fixed identifier.
  const QByteArray accept =
      QCryptographicHash::hash(
          QByteArray::fromStdString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
          QCryptographicHash::Sha1)
          .toBase64();
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
      "sec-websocket-accept: " +
      accept.toStdString() + "\r\n";
  if (subprotocol) head += "sec-websocket-protocol: " + *subprotocol + "\r\n";
  head += "\r\n";
  m_headSent = true;
  m_ended = true;
  m_status = 101;
  QTcpSocket* socket = m_connection->socket;
  // `upgraded` and the null pointer keep drop() from aborting the socket, and disconnecting the
  // signals keeps its input from waking the HTTP reader.
  m_connection->upgraded = true;
  m_connection->socket = nullptr;
  socket->disconnect();
  socket->write(QByteArray::fromStdString(head));
  // Frames sent right behind the request may already be in the buffer; the WebSocket gets them
  // along with the socket.
  QByteArray pending = std::move(m_connection->buffer);
  m_connection->buffer.clear();
  // Nothing is closed on the wire; this wakes HTTP waiters and makes them stop.
  m_connection->markClosed();
  return std::make_shared<ServerWebSocket>(socket, std::move(pending));
}

// Owned by HttpServer. The listening signal and the serving coroutines hold it weakly, so they
// don't keep it alive after the server is gone.
struct HttpServer::State {
  explicit State(Clock& clock) : clock(clock) {}

  Clock& clock;
  std::unique_ptr<QTcpServer> server;
  Handler handler;
  std::vector<std::weak_ptr<internal::HttpServerConnection>> connections;

  void accept(const std::shared_ptr<State>& self);
  void dropConnections() {
    // The list is moved out first, so a coroutine woken by drop() cannot change the vector being
    // walked.
    const auto open = std::move(connections);
    connections.clear();
    for (const auto& weak : open) {
      if (const auto connection = weak.lock()) connection->drop();
    }
  }
};

namespace {

QCoro::Task<void> answerHandlerFailure(std::shared_ptr<HttpServerExchange> exchange,
                                       std::shared_ptr<internal::HttpServerConnection> connection) {
  if (exchange->headersSent()) {
    // The status can no longer change, so the connection is cut and the browser sees a broken
    // answer rather than a complete one.
    connection->drop();
    co_return;
  }
  exchange->setStatus(500);
  exchange->setHeader("content-type", "text/plain; charset=utf-8");
  exchange->setHeader("cache-control", "no-store");
  co_await exchange->end("The request could not be answered.");
}

QCoro::Task<void> serveHttpConnection(std::weak_ptr<HttpServer::State> server,
                                      std::shared_ptr<internal::HttpServerConnection> connection) {
  while (!connection->closed) {
    std::optional<HttpServerRequest> request;
    // A catch block cannot contain co_await, so the failure is noted there and answered after it;
    // `failed` below works the same way.
    int refusal = 0;
    try {
      request = co_await connection->readHead();
    } catch (const BadHttpRequest& bad) {
      refusal = bad.status;
    }
    if (refusal != 0) {
      try {
        co_await connection->writeRaw(QByteArray::fromStdString(
            "HTTP/1.1 " + std::to_string(refusal) + " " + std::string(reasonPhrase(refusal)) +
            "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"));
      } catch (const Error&) {
      }
      if (connection->socket) connection->socket->disconnectFromHost();
      co_return;
    }
    if (!request) {
      connection->drop();
      co_return;
    }
    HttpServer::Handler handler;
    {
      // The handler is copied and the state released before the wait, so a long request neither
      // keeps the server's state alive nor is disturbed by setHandler or close.
      const auto state = server.lock();
      if (!state || !state->handler) {
        connection->drop();
        co_return;
      }
      handler = state->handler;
    }
    auto exchange = std::make_shared<HttpServerExchange>(connection, std::move(*request));
    bool failed = false;
    try {
      co_await handler(exchange);
    } catch (...) {
      failed = true;
    }
    // The socket belongs to the WebSocket now, so no answer may be finished on it.
    if (connection->upgraded) co_return;
    try {
      if (failed) {
        co_await answerHandlerFailure(exchange, connection);
      } else if (!exchange->isEnded()) {
        // A handler that returns without ending its answer has it completed here.
        co_await exchange->end();
      }
    } catch (const Error&) {
      connection->drop();
      co_return;
    }
    // The body is drained just when the connection stays open; a closing one has no next head to
    // find.
    if (exchange->closesConnection() || !co_await connection->drainBody()) {
      if (connection->socket) connection->socket->disconnectFromHost();
      co_return;
    }
  }
}

}  // namespace

void HttpServer::State::accept(const std::shared_ptr<State>& self) {
  std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
  // One signal can stand for several waiting sockets, so the queue is emptied.
  while (QTcpSocket* socket = server->nextPendingConnection()) {
    // QTcpServer is the parent of its pending sockets and would delete them with itself; from here
    // on the connection, or the WebSocket after an upgrade, is responsible.
    socket->setParent(nullptr);
    // Answers go out as they are written, not held back for the browser's acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto connection = std::make_shared<internal::HttpServerConnection>(clock, socket);
    connection->attach(connection);
    connections.push_back(connection);
    // The coroutine holds the lasting reference, as the list is weak. An exception that escapes it
    // ends this connection without touching the others.
    launch(serveHttpConnection(self, std::move(connection)), [](std::exception_ptr) {});
  }
}

HttpServer::HttpServer(Clock& clock) : m(std::make_shared<State>(clock)) {}

HttpServer::~HttpServer() {
  close();
}

// Replaces an earlier listener and drops its connections. Port 0 lets the system pick a free one,
// which port() then reports. If binding fails, the server is left not listening.
void HttpServer::listen(std::uint16_t port) {
  close();
  auto server = std::make_unique<QTcpServer>();
  if (!server->listen(QHostAddress::LocalHost, port)) {
    throw Error("socket_error", "The loopback address 127.0.0.1:" + std::to_string(port) +
                                    " could not be bound: " + server->errorString().toStdString());
  }
  const std::weak_ptr<State> weak = m;
  QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [weak] {
    if (const auto state = weak.lock()) state->accept(state);
  });
  m->server = std::move(server);
}

bool HttpServer::isListening() const {
  return m->server && m->server->isListening();
}

std::uint16_t HttpServer::port() const {
  return isListening() ? m->server->serverPort() : 0;
}

void HttpServer::setHandler(Handler handler) {
  m->handler = std::move(handler);
}

// Stops listening and drops the open HTTP connections, while upgraded WebSockets go on. The
// handler stays set for a later listen(). Deletion is deferred, as this may run inside the
// listener's own signal.
void HttpServer::close() {
  if (m->server) {
    m->server->close();
    m->server.release()->deleteLater();
  }
  m->dropConnections();
}

}  // namespace trevix
