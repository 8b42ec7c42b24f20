/*
 * Serves HTTP requests from a table of handlers keyed by path and method, with size limits applied
 * at two stages. While a request is still arriving, the TCP server counts its bytes on the socket
 * and cuts off an oversized one before the parser sees the rest. Once parsed, the request resets
 * that count, passes the URL and body limits, and is looked up by exact path, then method.
 * Refusals at this stage go out through the same JSON error helper that handlers can use.
 */
#include "web_server.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace talmo::host {

namespace {

constexpr char kCountProperty[] = "talmoRequestBytes";

// Only an array or an object survives: toObject() gives an empty object for a plain string, number
// or null, so such a value would go out as {}.
QByteArray jsonBytes(const QJsonValue& value) {
    if (value.isArray()) {
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    }
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

} // namespace

QTcpSocket* BoundedTcpServer::nextPendingConnection() {
    QTcpSocket* socket = QTcpServer::nextPendingConnection();
    if (!socket) {
        return nullptr;
    }
    socket->setProperty(kCountProperty, qint64(0));
    // Copied into the lambda, which then needs nothing from the server object. The count itself
    // lives on the socket as a property, so it goes when the connection does.
    const qint64 limit = maxRequestBytes_;
    // Connected before the HTTP server's own slot, so this sees each batch of
    // bytes before the parser takes them.
    connect(socket, &QTcpSocket::readyRead, socket, [socket, limit] {
        const qint64 total =
            socket->property(kCountProperty).toLongLong() + socket->bytesAvailable();
        socket->setProperty(kCountProperty, total);
        // A total equal to the limit still passes. With a limit of 1000, 600 bytes taken by the
        // parser and then 500 more make 1100, which is refused.
        if (total <= limit) {
            return;
        }
        // The parser gets no more of it; the client gets a short answer.
        disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->readAll();
        const QByteArray body = QByteArrayLiteral("{\"error\":\"request too large\"}");
        // Written by hand because no parsed request exists yet from which a responder could be
        // made.
        socket->write(QByteArrayLiteral("HTTP/1.1 413 Payload Too Large\r\n"
                                        "Content-Type: application/json\r\n"
                                        "Connection: close\r\nContent-Length: ") +
                      QByteArray::number(body.size()) + QByteArrayLiteral("\r\n\r\n") + body);
        // Closes only after the pending answer has been written; abort() here would drop it.
        socket->disconnectFromHost();
    });
    return socket;
}

void BoundedTcpServer::requestDone(QTcpSocket* socket) {
    socket->setProperty(kCountProperty, qint64(0));
}

WebServer::WebServer(HttpLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), limits_(limits) {}

// Returns the port really bound, or 0 with *error set. Asking for port 0 lets the system choose
// one, so callers need the returned value. "localhost" means IPv4 loopback without a name lookup;
// other host names are refused.
quint16 WebServer::listenOn(const QString& host, quint16 port, QString* error) {
    QHostAddress address;
    if (host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host)) {
        *error = QStringLiteral("cannot listen on '%1': not an IP address").arg(host);
        return 0;
    }
    auto* server = new BoundedTcpServer(limits_.maxRequestBytes, this);
    if (!server->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(host, QString::number(port), server->errorString());
        delete server;
        return 0;
    }
    // Bound only once listening has succeeded; from here the HTTP server takes its connections.
    bind(server);
    return server->serverPort();
}

// Registering the same path and method again replaces the earlier handler.
void WebServer::route(const QByteArray& method, const QString& path, const Handler& handler) {
    routes_[path].insert(method, handler);
}

bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // The request has been parsed by now, so the next one on a kept-alive connection starts with a
    // full allowance.
    BoundedTcpServer::requestDone(socket);
    QHttpServerResponder responder = makeResponder(request, socket);
    using Status = QHttpServerResponder::StatusCode;
    // Measured in encoded form, where one accented letter can take six bytes (%C3%A9).
    if (request.url().toEncoded().size() > limits_.maxUrlBytes) {
        sendError(responder, Status::UriTooLong, QStringLiteral("URL too long"));
        return true;
    }
    if (request.body().size() > limits_.maxBodyBytes) {
        sendError(responder, Status::PayloadTooLarge,
                  QStringLiteral("body too large (at most %1 bytes)").arg(limits_.maxBodyBytes));
        return true;
    }
    // The path excludes the query, so /a?x=1 finds the handlers of /a.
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
        // Sorted so the message doesn't depend on the container's order.
        allowed.sort();
        sendError(responder, Status::MethodNotAllowed,
                  QStringLiteral("%1 takes %2")
                      .arg(request.url().path(), allowed.join(QStringLiteral(", "))));
        return true;
    }
    (*handler)(request, std::move(responder));
    return true;
}

// A fallback: handleRequest answers unknown paths itself and returns true on every branch.
void WebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    sendError(responder, QHttpServerResponder::StatusCode::NotFound, QStringLiteral("not found"));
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

// The result is the key used in the route table. HEAD is not mapped to GET, so a path with only a
// GET handler answers it with 405.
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
    // Unequal lengths count as a difference from the start; otherwise "a" and "a" followed by a
    // zero byte would match, since the shorter one is padded with zeros.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (qsizetype i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a.at(i) : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b.at(i) : 0);
        // Differences are gathered with OR instead of returning early, so the time taken doesn't
        // show where the first mismatch lies.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

} // namespace talmo::host
