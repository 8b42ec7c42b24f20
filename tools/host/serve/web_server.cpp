#include "web_server.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <vector>

namespace talmo::host {

namespace {

constexpr char kCountProperty[] = "talmoRequestBytes";
// A download is read and sent this much at a time, and topped up while the
// socket holds less than this unsent.
constexpr qint64 kDownloadChunk = 64 * 1024;
// After this many connections ended, freed memory is handed back.
constexpr int kEndedBeforeTrim = 16;

QByteArray jsonBytes(const QJsonValue& value) {
    if (value.isArray()) {
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    }
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Answers {"error": error} on the bare socket (no request was made of it) and
// closes the connection at once: what the system does not take now is
// dropped, so nothing of it stays with serve.
void answerAndCut(QTcpSocket* socket, const char* status, const QByteArray& error) {
    const QByteArray body = QByteArrayLiteral("{\"error\":\"") + error + QByteArrayLiteral("\"}");
    socket->write(QByteArrayLiteral("HTTP/1.1 ") + status +
                  QByteArrayLiteral("\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: ") +
                  QByteArray::number(body.size()) + QByteArrayLiteral("\r\n\r\n") + body);
    socket->flush();
    socket->abort();
}

} // namespace

BoundedTcpServer::BoundedTcpServer(const HttpLimits& limits, QObject* parent)
    : QTcpServer(parent), limits_(limits) {
    clock_.start();
    // Time-outs are judged to a quarter of the shorter one (at least 50 ms).
    const int step = std::max(50, std::min(limits_.requestTimeoutMs, limits_.idleTimeoutMs) / 4);
    connect(&sweeper_, &QTimer::timeout, this, &BoundedTcpServer::sweep);
    sweeper_.start(step);
}

BoundedTcpServer::~BoundedTcpServer() {
    // The sockets outlive the members here: their ends must not reach forget().
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        disconnect(socket, nullptr, this, nullptr);
    }
}

void BoundedTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress peer = socket->peerAddress();
    if (static_cast<int>(connections_.size()) >= limits_.maxConnections) {
        refuse(socket, QByteArrayLiteral("too many connections (at most ") +
                           QByteArray::number(limits_.maxConnections) + ')');
        return;
    }
    if (perAddress_.value(peer) >= limits_.maxConnectionsPerAddress) {
        refuse(socket, QByteArrayLiteral("too many connections from one address (at most ") +
                           QByteArray::number(limits_.maxConnectionsPerAddress) + ')');
        return;
    }
    Connection c;
    c.peer = peer;
    c.lastTrafficMs = clock_.elapsed();
    connections_.insert(socket, c);
    ++perAddress_[peer];
    // The parser keeps an unfinished request in the socket's buffer: one byte
    // over the limit is all it may hold.
    socket->setReadBufferSize(limits_.maxRequestBytes + 1);
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        const auto it = connections_.find(socket);
        if (it != connections_.end()) {
            it->lastTrafficMs = clock_.elapsed();
        }
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    addPendingConnection(socket);
}

void BoundedTcpServer::refuse(QTcpSocket* socket, const QByteArray& why) {
    // What the client sent already is read first, so closing sends the
    // answer and an orderly end rather than a reset.
    socket->waitForReadyRead(0);
    socket->readAll();
    answerAndCut(socket, "503 Service Unavailable", why);
    delete socket;
}

void BoundedTcpServer::forget(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end()) {
        return;
    }
    const auto count = perAddress_.find(it->peer);
    if (count != perAddress_.end() && --*count <= 0) {
        perAddress_.erase(count);
    }
    connections_.erase(it);
    ++ended_;
}

void BoundedTcpServer::sweep() {
    const qint64 now = clock_.elapsed();
    if (ended_ >= kEndedBeforeTrim) {
        // What the ended connections held goes back to the system, not only
        // to the allocator's free lists.
        ended_ = 0;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
    std::vector<std::pair<QTcpSocket*, bool>> cut; // the socket, and whether it was too slow
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it) {
        if (it->requestStartMs >= 0 && now - it->requestStartMs > limits_.requestTimeoutMs) {
            cut.emplace_back(it.key(), true);
        } else if (!it->awaitingAnswer && now - it->lastTrafficMs > limits_.idleTimeoutMs) {
            cut.emplace_back(it.key(), false);
        }
    }
    for (const auto& [socket, slow] : cut) {
        if (slow) {
            answerAndCut(socket, "408 Request Timeout", QByteArrayLiteral("request too slow"));
        } else {
            // At once, with whatever is still unsent: a client that stopped
            // reading takes nothing more.
            socket->abort();
        }
        forget(socket);
    }
}

QTcpSocket* BoundedTcpServer::nextPendingConnection() {
    QTcpSocket* socket = QTcpServer::nextPendingConnection();
    if (!socket) {
        return nullptr;
    }
    socket->setProperty(kCountProperty, qint64(0));
    const qint64 limit = limits_.maxRequestBytes;
    // Connected before the HTTP server's own slot, so this sees each batch of
    // bytes before the parser takes them.
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, limit] {
        const auto it = connections_.find(socket);
        if (it != connections_.end()) {
            it->lastTrafficMs = clock_.elapsed();
            if (it->requestStartMs < 0) {
                it->requestStartMs = it->lastTrafficMs;
            }
        }
        const qint64 total =
            socket->property(kCountProperty).toLongLong() + socket->bytesAvailable();
        socket->setProperty(kCountProperty, total);
        if (total <= limit) {
            return;
        }
        // The parser gets no more of it; the client gets a short answer.
        disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->readAll();
        answerAndCut(socket, "413 Payload Too Large", QByteArrayLiteral("request too large"));
    });
    return socket;
}

void BoundedTcpServer::requestDone(QTcpSocket* socket) {
    socket->setProperty(kCountProperty, qint64(0));
    if (auto* server = qobject_cast<BoundedTcpServer*>(socket->parent())) {
        const auto it = server->connections_.find(socket);
        if (it != server->connections_.end()) {
            it->requestStartMs = -1;
        }
    }
}

void BoundedTcpServer::setAwaitingAnswer(QTcpSocket* socket, bool waiting) {
    if (auto* server = qobject_cast<BoundedTcpServer*>(socket->parent())) {
        const auto it = server->connections_.find(socket);
        if (it != server->connections_.end()) {
            it->awaitingAnswer = waiting;
            it->lastTrafficMs = server->clock_.elapsed(); // idle from now at the earliest
        }
    }
}

namespace {

// One download: the responder, the file and what is left of it. A child of
// the socket, so it ends with the connection; it tops the socket up to one
// chunk unsent each time the socket hands bytes to the system.
class FileSender : public QObject {
public:
    FileSender(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 size,
               std::shared_ptr<int> downloads)
        : QObject(responder.socket()), responder_(std::move(responder)), file_(std::move(file)),
          left_(size), downloads_(std::move(downloads)) {
        ++*downloads_;
        connect(responder_.socket(), &QTcpSocket::bytesWritten, this, &FileSender::pump);
    }
    ~FileSender() override { --*downloads_; }
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    void pump() {
        QTcpSocket* socket = responder_.socket();
        while (left_ > 0 && socket->bytesToWrite() < kDownloadChunk) {
            const QByteArray chunk = file_->read(std::min(left_, kDownloadChunk));
            if (chunk.isEmpty()) {
                // Shorter than it was (or unreadable): the length promised
                // cannot be kept, so the client sees the answer cut.
                socket->abort();
                return;
            }
            left_ -= chunk.size();
            responder_.writeBody(chunk);
        }
        if (left_ == 0) {
            deleteLater();
        }
    }

private:
    QHttpServerResponder responder_;
    std::unique_ptr<QFile> file_;
    qint64 left_;
    std::shared_ptr<int> downloads_; // the server's count of downloads under way
};

} // namespace

WebServer::WebServer(HttpLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), limits_(limits) {}

quint16 WebServer::listenOn(const QString& host, quint16 port, QString* error) {
    QHostAddress address;
    if (host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host)) {
        *error = QStringLiteral("cannot listen on '%1': not an IP address").arg(host);
        return 0;
    }
    auto* server = new BoundedTcpServer(limits_, this);
    if (!server->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(host, QString::number(port), server->errorString());
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

void WebServer::route(const QByteArray& method, const QString& path, const Handler& handler) {
    routes_[path].insert(method, handler);
}

bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    BoundedTcpServer::requestDone(socket);
    QHttpServerResponder responder = makeResponder(request, socket);
    using Status = QHttpServerResponder::StatusCode;
    if (checkingHost_ && !hostCheck_.allows(request.value(QByteArrayLiteral("Host")))) {
        sendError(responder, Status::MisdirectedRequest,
                  QStringLiteral("Host '%1' is not a name of this panel (it answers %2; "
                                 "serve --allow-host NAME adds one)")
                      .arg(QString::fromLatin1(request.value(QByteArrayLiteral("Host")).left(200)),
                           hostCheck_.names().join(QStringLiteral(", "))));
        return true;
    }
    if (request.url().toEncoded().size() > limits_.maxUrlBytes) {
        sendError(responder, Status::UriTooLong, QStringLiteral("URL too long"));
        return true;
    }
    if (request.body().size() > limits_.maxBodyBytes) {
        sendError(responder, Status::PayloadTooLarge,
                  QStringLiteral("body too large (at most %1 bytes)").arg(limits_.maxBodyBytes));
        return true;
    }
    const auto byPath = routes_.constFind(request.url().path());
    if (byPath == routes_.constEnd()) {
        sendError(responder, Status::NotFound,
                  QStringLiteral("no such path: %1").arg(request.url().path().left(200)));
        return true;
    }
    const auto handler = byPath->constFind(methodName(request));
    if (handler == byPath->constEnd()) {
        QStringList allowed;
        for (auto it = byPath->constBegin(); it != byPath->constEnd(); ++it) {
            allowed << QString::fromLatin1(it.key());
        }
        allowed.sort();
        sendError(responder, Status::MethodNotAllowed,
                  QStringLiteral("%1 takes %2")
                      .arg(request.url().path(), allowed.join(QStringLiteral(", "))));
        return true;
    }
    (*handler)(request, std::move(responder));
    return true;
}

void WebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    sendError(responder, QHttpServerResponder::StatusCode::NotFound, QStringLiteral("not found"));
}

void WebServer::sendFile(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 size,
                         QHttpServerResponder::HeaderList headers) {
    if (*downloads_ >= limits_.maxDownloads) {
        sendError(
            responder, QHttpServerResponder::StatusCode::ServiceUnavailable,
            QStringLiteral("too many downloads at once (at most %1)").arg(limits_.maxDownloads));
        return;
    }
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(size));
    responder.writeHeaders(headers);
    if (size == 0) {
        responder.writeBody(QByteArray());
        return;
    }
    // Deleted with the socket if the client goes first.
    auto* sender = new FileSender(std::move(responder), std::move(file), size, downloads_);
    sender->pump();
}

void sendJson(QHttpServerResponder& responder, const QJsonValue& value,
              QHttpServerResponder::StatusCode status) {
    responder.write(jsonBytes(value),
                    {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
                     {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")},
                     {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")}},
                    status);
}

void sendError(QHttpServerResponder& responder, QHttpServerResponder::StatusCode status,
               const QString& message) {
    sendJson(responder, QJsonObject{{QStringLiteral("error"), message}}, status);
}

QByteArray methodName(const QHttpServerRequest& request) {
    switch (request.method()) {
    case QHttpServerRequest::Method::Get:
        return QByteArrayLiteral("GET");
    case QHttpServerRequest::Method::Post:
        return QByteArrayLiteral("POST");
    case QHttpServerRequest::Method::Put:
        return QByteArrayLiteral("PUT");
    case QHttpServerRequest::Method::Delete:
        return QByteArrayLiteral("DELETE");
    case QHttpServerRequest::Method::Head:
        return QByteArrayLiteral("HEAD");
    default:
        break;
    }
    return QByteArrayLiteral("OTHER");
}

bool equalInConstantTime(const QByteArray& a, const QByteArray& b) {
    // Every byte of the longer one is looked at, whatever matches.
    const qsizetype n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (qsizetype i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a.at(i) : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b.at(i) : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

} // namespace talmo::host
