// The qt back end: QSerialPort's own reads and writes, no descriptor.
#include "serial_backend.h"

#include <QDeadlineTimer>

namespace talmo::tools {

namespace {

class QtBackend : public SerialBackend {
public:
    void attach(QSerialPort& port) override {
        port_ = &port;
        lastError_.clear();
    }
    void detach() override { port_ = nullptr; }
    IoStatus write(const QByteArray& bytes, int timeoutMs) override;
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override;
    int discardInput() override;
    QString lastError() const override { return lastError_; }

private:
    // After a wait that came back false: the port failed, or the time ran
    // out (which is no error of the port's, and is cleared).
    bool failed();
    IoStatus lost();

    QSerialPort* port_ = nullptr;
    QString lastError_;
};

bool QtBackend::failed() {
    const QSerialPort::SerialPortError error = port_->error();
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError) {
        port_->clearError();
        return false;
    }
    return true;
}

IoStatus QtBackend::lost() {
    lastError_ = port_->errorString();
    return IoStatus::Lost;
}

IoStatus QtBackend::write(const QByteArray& bytes, int timeoutMs) {
    if (port_->write(bytes) != bytes.size()) {
        return lost();
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            if (failed()) {
                return lost();
            }
            if (deadline.hasExpired()) {
                port_->clear(QSerialPort::Output); // what has not left is dropped
                return IoStatus::TimedOut;
            }
        }
    }
    return IoStatus::Ok;
}

IoStatus QtBackend::read(QByteArray& out, int maxBytes, int timeoutMs) {
    if (port_->bytesAvailable() == 0 && !port_->waitForReadyRead(timeoutMs)) {
        return failed() ? lost() : IoStatus::TimedOut;
    }
    out.append(port_->read(maxBytes));
    return IoStatus::Ok;
}

int QtBackend::discardInput() {
    // What QSerialPort holds, and what the port has that it has not read yet.
    qint64 dropped = 0;
    do {
        dropped += port_->bytesAvailable();
        port_->readAll();
    } while (port_->waitForReadyRead(0));
    failed();
    return static_cast<int>(dropped);
}

} // namespace

std::unique_ptr<SerialBackend> makeQtBackend() {
    return std::make_unique<QtBackend>();
}

} // namespace talmo::tools
