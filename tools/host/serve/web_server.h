// The HTTP side of talmo-host serve, on Qt's HTTP server: exact-path routes
// per method, JSON answers and errors, and bounds on what a client may send
// (the URL, the body, and the bytes of one request before it is complete),
// and on what clients can make it hold: connections in all and per address,
// time to send a request, idle time, downloads at once.
// Qt parses the requests; this only routes them.
#ifndef TALMO_HOST_WEB_SERVER_H
#define TALMO_HOST_WEB_SERVER_H

#include "host_check.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonValue>
#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <utility>

#include <functional>

namespace talmo::host {

struct HttpLimits {
    int maxUrlBytes = 2048;
    int maxBodyBytes = 16 * 1024;
    // Bytes one request may take on the wire, head and body, before the
    // connection is answered 413 and closed: the parser keeps every byte of
    // an unfinished request in memory.
    qint64 maxRequestBytes = 64 * 1024;
    // Connections at once, and from one address; one over either is answered
    // 503 and closed. Many browsers (each opens up to 6 and an event stream)
    // and scripts fit, and what all of them can make serve hold stays under
    // 64 MB (README, bench/serve_hostile.py).
    int maxConnections = 256;
    int maxConnectionsPerAddress = 64;
    // A request must arrive whole within this of its first byte (a client
    // that sends its head a byte at a time is answered 408 and closed).
    int requestTimeoutMs = 10000;
    // A connection that moves no byte either way this long is closed (unless
    // it waits for an answer of ours): idle keep-alives, and clients that
    // stopped reading an event stream or a download.
    int idleTimeoutMs = 60000;
    // Downloads at once; more are answered 503.
    int maxDownloads = 4;
};

// A TCP server that takes connections up to the limits, counts what each
// sends, cuts one off whose request grows past the limit or is too slow, and
// closes one that stays idle.
class BoundedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit BoundedTcpServer(const HttpLimits& limits, QObject* parent = nullptr);
    ~BoundedTcpServer() override;
    BoundedTcpServer(const BoundedTcpServer&) = delete;
    BoundedTcpServer& operator=(const BoundedTcpServer&) = delete;
    QTcpSocket* nextPendingConnection() override;
    // A request on `socket` is complete: its count starts again.
    static void requestDone(QTcpSocket* socket);
    // While `waiting`, the connection waits for an answer of ours and is not
    // idle, however long that takes.
    static void setAwaitingAnswer(QTcpSocket* socket, bool waiting);
    int connections() const { return static_cast<int>(connections_.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection {
        QHostAddress peer;
        qint64 requestStartMs = -1;  // the first byte of an unfinished request
        qint64 lastTrafficMs = 0;    // the last byte read or written
        bool awaitingAnswer = false; // a write's outcome is still to come
    };
    void refuse(QTcpSocket* socket, const QByteArray& why);
    void forget(QTcpSocket* socket);
    void sweep();

    HttpLimits limits_;
    QHash<QTcpSocket*, Connection> connections_;
    QHash<QHostAddress, int> perAddress_;
    int ended_ = 0; // connections ended since memory was last handed back
    QElapsedTimer clock_;
    QTimer sweeper_;
};

class WebServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<void(const QHttpServerRequest&, QHttpServerResponder&&)>;

    explicit WebServer(HttpLimits limits = {}, QObject* parent = nullptr);

    // Listens on host:port (port 0: any free one); the port listened on, or 0
    // with *error set.
    quint16 listenOn(const QString& host, quint16 port, QString* error);

    // `method`: "GET" or "POST"; `path`: the whole path.
    void route(const QByteArray& method, const QString& path, const Handler& handler);

    const HttpLimits& limits() const { return limits_; }

    // Requests whose Host is not one of these are answered 421 (DNS
    // rebinding); until set, every Host is taken.
    void checkHost(HostCheck check) {
        hostCheck_ = std::move(check);
        checkingHost_ = true;
    }

    // Answers with the first `size` bytes of `file` (open for reading) as the
    // body, read and sent a chunk at a time as the client takes them, so a
    // download holds a few chunks whatever the file's size. Refused with 503
    // while maxDownloads are under way.
    void sendFile(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 size,
                  QHttpServerResponder::HeaderList headers);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    HttpLimits limits_;
    HostCheck hostCheck_;
    bool checkingHost_ = false;
    std::shared_ptr<int> downloads_ = std::make_shared<int>(0); // under way
    QHash<QString, QHash<QByteArray, Handler>> routes_;         // by path, then method
};

// Answers with a JSON document (Cache-Control: no-store).
void sendJson(QHttpServerResponder& responder, const QJsonValue& value,
              QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok);
// Answers {"error": message} with the status.
void sendError(QHttpServerResponder& responder, QHttpServerResponder::StatusCode status,
               const QString& message);

// The method's name: "GET", "POST", ...; "OTHER" for the rest.
QByteArray methodName(const QHttpServerRequest& request);

// Whether two texts are equal, in a time that depends on their lengths only.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

} // namespace talmo::host

#endif
