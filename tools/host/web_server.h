// The HTTP side of talmo-host serve, on Qt's HTTP server: exact-path routes
// per method, JSON answers and errors, and bounds on what a client may send
// (the URL, the body, and the bytes of one request before it is complete).
// Qt parses the requests; this only routes them.
#ifndef TALMO_HOST_WEB_SERVER_H
#define TALMO_HOST_WEB_SERVER_H

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonValue>
#include <QTcpServer>

#include <functional>

namespace talmo::host {

struct HttpLimits {
    int maxUrlBytes = 2048;
    int maxBodyBytes = 16 * 1024;
    // Bytes one request may take on the wire, head and body, before the
    // connection is answered 413 and closed: the parser keeps every byte of
    // an unfinished request in memory.
    qint64 maxRequestBytes = 64 * 1024;
};

// A TCP server that counts what each connection sends and cuts one off whose
// request grows past the limit.
class BoundedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit BoundedTcpServer(qint64 maxRequestBytes, QObject* parent = nullptr)
        : QTcpServer(parent), maxRequestBytes_(maxRequestBytes) {}
    QTcpSocket* nextPendingConnection() override;
    // A request on `socket` is complete: its count starts again.
    static void requestDone(QTcpSocket* socket);

private:
    qint64 maxRequestBytes_;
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

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    HttpLimits limits_;
    QHash<QString, QHash<QByteArray, Handler>> routes_; // by path, then method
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
