/*
 * Takes a port through claim, identity check, opening, configuration and read-back, and attaches
 * the back end last, so bytes move only on a line that passed them all. A failure at any of these
 * steps ends in close(), which leaves neither the port nor the claim held. A non-null port_ is
 * what open means here: without it write and read answer Lost and discardInput answers 0, with no
 * call to the back end. The caller gets a whole sentence in *error, while lastError_ keeps the
 * bare reason and outlives the close.
 */
#include "serial_link.h"

#include "serial_backend.h"

#include <QStringList>

#include <functional>

namespace talmo::tools {

namespace {

// clang-format off
constexpr struct {
    // qtParity() indexes the table by the enumerator's value, so the rows must stand in the order
    // of Parity's values, starting at 0. parityFromQt() searches the rows and does not depend on
    // the order.
    Parity ours;
    QSerialPort::Parity qt;
} kParities[] = {
    {Parity::None,  QSerialPort::NoParity},
    {Parity::Even,  QSerialPort::EvenParity},
    {Parity::Odd,   QSerialPort::OddParity},
    {Parity::Mark,  QSerialPort::MarkParity},
    {Parity::Space, QSerialPort::SpaceParity},
};
// clang-format on

QString dataBitsText(int n) {
    return QStringLiteral("%1 data bits").arg(n);
}

QString parityText(Parity p) {
    return QStringLiteral("%1 parity").arg(parityName(p));
}

QString stopBitsPhrase(StopBits s) {
    return QStringLiteral("%1 stop bit%2")
        .arg(stopBitsText(s), s == StopBits::One ? QString() : QStringLiteral("s"));
}

} // namespace

QSerialPort::Parity qtParity(Parity parity) {
    return kParities[static_cast<int>(parity)].qt;
}

Parity parityFromQt(QSerialPort::Parity parity) {
    for (const auto& row : kParities) {
        if (row.qt == parity) {
            return row.ours;
        }
    }
    return Parity::None;
}

QString settingsNotKept(const SerialSettings& wanted, const SerialSettings& kept) {
    QStringList differ;
    // The rate is compared exactly: 250000 asked and 249600 read back gives "250000 baud (it runs
    // at 249600)".
    if (kept.baud != wanted.baud) {
        differ << QStringLiteral("%1 baud (it runs at %2)").arg(wanted.baud).arg(kept.baud);
    }
    if (kept.dataBits != wanted.dataBits) {
        differ << QStringLiteral("%1 (it has %2)")
                      .arg(dataBitsText(wanted.dataBits))
                      .arg(kept.dataBits);
    }
    if (kept.parity != wanted.parity) {
        differ << QStringLiteral("%1 (it has %2)")
                      .arg(parityText(wanted.parity), parityName(kept.parity));
    }
    // Compared with what the port shows for the wanted value, not with the value itself: where 1.5
    // is asked as two, reading back two is no difference. The text still names the 1.5 that was
    // asked for.
    if (kept.stopBits != stopBitsAsKept(wanted.stopBits)) {
        differ << QStringLiteral("%1 (it has %2)")
                      .arg(stopBitsPhrase(wanted.stopBits), stopBitsText(kept.stopBits));
    }
    return differ.join(QStringLiteral(", "));
}

// io_ is declared before backend_ and so is settled first: an unavailable back end has already
// become Qt when makeBackend() runs. backend_ then lives as long as the object, which lets close()
// and errorText() use it without a null check.
SerialTransport::SerialTransport(QString portName, SerialSettings settings, bool rs485,
                                 IoBackend io)
    : portName_(std::move(portName)), settings_(settings), rs485_(rs485),
      io_(ioBackendAvailable(io) ? io : IoBackend::Qt), backend_(makeBackend(io_, settings_)) {}

SerialTransport::~SerialTransport() {
    SerialTransport::close(); // no dispatch during destruction
}

QString SerialTransport::configure() {
    // One setting at a time, so that a refusal names it.
    QSerialPort& port = *port_;
    const SerialSettings& s = settings_;
    const struct {
        std::function<bool()> set;
        QString what;
    } steps[] = {
        {[&] { return port.setBaudRate(s.baud); }, QStringLiteral("%1 baud").arg(s.baud)},
        {[&] { return port.setDataBits(static_cast<QSerialPort::DataBits>(s.dataBits)); },
         dataBitsText(s.dataBits)},
        {[&] { return port.setParity(qtParity(s.parity)); }, parityText(s.parity)},
        {[&] { return port.setStopBits(qtStopBits(s.stopBits)); }, stopBitsPhrase(s.stopBits)},
        {[&] { return port.setFlowControl(QSerialPort::NoFlowControl); },
         QStringLiteral("no flow control")},
    };
    for (const auto& step : steps) {
        if (!step.set()) {
            // Where Qt checks a setting itself (a pseudo-terminal's data bits
            // or parity with Qt 6), its refusal says no more than "Invalid
            // argument": what the port holds instead says it better.
            const QString qtError = port.errorString();
            QString differ = notKept();
            if (!differ.isEmpty()) {
                return differ;
            }
            // An empty answer from notKept() leaves lastError_ alone, so Qt's text is stored here.
            lastError_ = qtError;
            return QStringLiteral("cannot set %1 on the port %2: %3")
                .arg(step.what, portName_, lastError_);
        }
    }
    // Setters that all succeed do not prove the line is as asked, since a driver may accept a
    // value and hold another; the read-back decides.
    return notKept();
}

// Settings that cannot be read count as not kept, because nothing then shows that the line is
// right.
QString SerialTransport::notKept() {
    SerialSettings kept;
    QString why;
    if (!readBackSettings(*port_, &kept, &why)) {
        lastError_ = why;
        return QStringLiteral("cannot read the settings of the port %1 back: %2")
            .arg(portName_, why);
    }
    const QString differ = settingsNotKept(settings_, kept);
    if (differ.isEmpty()) {
        return {};
    }
    lastError_ = QStringLiteral("the port does not keep %1").arg(differ);
    return QStringLiteral("the port %1 does not keep %2").arg(portName_, differ);
}

// Sets refusal_, which open() leaves empty when QSerialPort cannot open the device or its settings
// fail; those paths fill *error and close by themselves. error must not be null.
bool SerialTransport::refuse(QString* error, const QString& sentence) {
    *error = sentence;
    refusal_ = sentence;
    close();
    return false;
}

bool SerialTransport::open(QString* error) {
    close();
    deviceOpenFailed_ = false;
    inUse_ = false;
    refusal_.clear();
    const QString inUseSentence =
        QStringLiteral("the port %1 is in use by another program").arg(portName_);
    // A claim without a descriptor is no failure yet: the open goes on, and QSerialPort finds the
    // reason.
    claim_ = claimPort(portName_);
    if (claim_.inUse) {
        lastError_ = QStringLiteral("it is in use by another program");
        deviceOpenFailed_ = inUse_ = true;
        return refuse(error, inUseSentence);
    }
    // Who is behind the path, before anything of the device is touched: a
    // device other than the first open's is not configured, let alone polled.
    // (An identifier given by a test is asked every time.)
    const QString instance = identified_ && !identifier_ ? deviceInstance(claim_.fd) : QString();
    // instance is empty until an open has succeeded, and whenever identifier_ is set; the full
    // identification below then runs.
    if (!instance.isEmpty() && instance == refusedInstance_) {
        lastError_ = refusedReason_;
        return refuse(error, refusedSentence_);
    }
    const PortIdentity found =
        identifier_ ? identifier_(claim_.fd, portName_) : identifyPort(claim_.fd, portName_);
    if (identified_) {
        const QString differ = identityDifference(identity_, found);
        if (!differ.isEmpty()) {
            lastError_ = QStringLiteral("it leads to another device (%1)").arg(differ);
            refusedInstance_ = instance;
            refusedReason_ = lastError_;
            refusedSentence_ = QStringLiteral("the port %1 now leads to another device (%2); "
                                              "it is not used: waiting for %3")
                                   .arg(portName_, differ, identity_.describe());
            return refuse(error, refusedSentence_);
        }
    }
    port_ = std::make_unique<QSerialPort>();
    // A path is taken as it is (symbolic links such as /dev/serial/by-id/...
    // included); QSerialPort resolves bare names such as ttyUSB0 itself.
    port_->setPortName(portName_);
    if (!port_->open(QIODevice::ReadWrite)) {
        deviceOpenFailed_ = true;
        // The terminal opened read-write for the claim, so a permission error
        // here is QSerialPort's lock file or exclusive mode: another program.
        // (Another device may be under a lock file of a program that tried it
        // meanwhile: it is no serial port all the same.)
        if (claim_.fd >= 0 && claim_.terminal && port_->error() == QSerialPort::PermissionError) {
            lastError_ = QStringLiteral("it is in use by another program");
            inUse_ = true;
            return refuse(error, inUseSentence);
        }
        // The reason is copied out first, since close() destroys port_.
        lastError_ = openFailureReason(portName_, port_->errorString());
        *error = QStringLiteral("cannot open the port %1: %2").arg(portName_, lastError_);
        close();
        return false;
    }
    // The identity was looked up through the claim's descriptor, so it speaks for port_ only if
    // both are the same device.
    if (!claimHoldsPort(claim_, *port_)) {
        lastError_ = QStringLiteral("it led to another device while being opened");
        return refuse(error, QStringLiteral("the port %1 led to another device while being "
                                            "opened; it is not used")
                                 .arg(portName_));
    }
    // Not earlier: exclusive mode set before QSerialPort's open would turn that open away too,
    // unless run as root.
    keepExclusive(claim_);
    const QString refused = configure();
    if (!refused.isEmpty()) {
        *error = refused;
        close();
        return false;
    }
    // Remembered only once the settings were kept, so an open that failed before this point does
    // not tie the object to a device.
    if (!identified_) {
        identity_ = found;
        identified_ = true;
    }
    rs485Note_.clear();
    // A failed switch does not fail the open; it is left in rs485Note_ for the user.
    if (rs485_) {
        rs485Note_ = enableRs485(*port_);
    }
    // Drops what arrived while the line was being set, possibly at other settings, before the back
    // end can take it for a reply.
    port_->clear(QSerialPort::AllDirections);
    port_->clearError();
    lastError_.clear();
    backend_->attach(*port_);
    return true;
}

// The back end lets go first, as it holds the port's pointer or descriptor, and the claim goes
// last, so the lock covers the port until QSerialPort has closed it. Calling it with nothing open
// is normal: open() begins with it and the destructor ends with it.
void SerialTransport::close() {
    backend_->detach();
    if (port_) {
        port_->close();
        port_.reset();
    }
    releasePort(&claim_);
}

bool SerialTransport::isOpen() const {
    return port_ != nullptr;
}

IoStatus SerialTransport::write(const QByteArray& bytes, int timeoutMs) {
    return port_ ? backend_->write(bytes, timeoutMs) : IoStatus::Lost;
}

IoStatus SerialTransport::read(QByteArray& out, int maxBytes, int timeoutMs) {
    return port_ ? backend_->read(out, maxBytes, timeoutMs) : IoStatus::Lost;
}

int SerialTransport::discardInput() {
    return port_ ? backend_->discardInput() : 0;
}

QString SerialTransport::errorText() const {
    QString ioError = backend_->lastError();
    if (!ioError.isEmpty()) {
        return ioError;
    }
    // The port's own text serves only while it is open and no reason is stored.
    return lastError_.isEmpty() && port_ ? port_->errorString() : lastError_;
}

int SerialTransport::descriptor() const {
    return port_ ? backend_->descriptor() : -1;
}

} // namespace talmo::tools
