// The serial port behind the Transport interface, through QtSerialPort. The
// object must be created, used and destroyed on one thread (the communication
// thread); it needs no event loop.
#ifndef TALMO_HOST_SERIAL_TRANSPORT_H
#define TALMO_HOST_SERIAL_TRANSPORT_H

#include "link_timing.h"
#include "transport.h"

#include <QSerialPort>

#include <memory>

namespace talmo::host {

class SerialTransport : public Transport {
public:
    // rs485: switch the port into the kernel's RS-485 mode after opening it.
    SerialTransport(QString portName, SerialSettings settings, bool rs485);
    ~SerialTransport() override;

    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override;
    IoStatus write(const QByteArray& bytes, int timeoutMs) override;
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override;
    int discardInput() override;
    QString errorText() const override;

    // The outcome of the RS-485 switch at the last open: empty when it was not
    // asked for or worked, else a message for the user.
    QString openNote() const override { return rs485Note_; }

private:
    bool lostNow();
    QString portName_;
    SerialSettings settings_;
    bool rs485_;
    QString rs485Note_;
    QString lastError_;
    std::unique_ptr<QSerialPort> port_;
};

// Switches the open terminal `fd` into RS-485 mode (RTS high while sending),
// through TIOCSRS485. Returns empty on success, else why it did not work.
QString enableRs485(int fd);

} // namespace talmo::host

#endif
