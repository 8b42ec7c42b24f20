// Which device is behind a port: enough to tell, when the port's path opens
// again after the device went away, whether it is the same device or another
// that took its name (a renumbered /dev/ttyUSB0, a pseudo-terminal number
// that another program was given).
//
// A USB adapter is known by what the kernel reports for it in sysfs: vendor
// and product ids, serial number, the interface of a multi-port adapter and,
// for adapters without a serial number, the USB socket it is plugged into.
// A pseudo-terminal has no identity of its own (a new one under a reused
// number looks the same); what can be seen is its owner and the program that
// holds its other side. Any other device is known by its device number.
#ifndef TALMO_TOOLS_PORT_IDENTITY_H
#define TALMO_TOOLS_PORT_IDENTITY_H

#include <QString>
#include <QStringList>

#include <functional>

namespace talmo::tools {

struct PortIdentity {
    enum class Kind { Unknown, Usb, PseudoTerminal, Device };
    Kind kind = Kind::Unknown;
    // The device node's number as "major:minor" (compared for Device).
    QString deviceNumber;
    // Usb: idVendor and idProduct as the kernel writes them (4 hex digits),
    // serial (empty when the adapter has none), the interface ("1.0") and
    // the USB device's name, which says where it is plugged in ("1-1.2").
    QString vendorId;
    QString productId;
    QString serialNumber;
    QString usbInterface;
    QString usbPort;
    // PseudoTerminal: the terminal side's owner, and the programs holding
    // the other side (empty where they cannot be seen).
    long long owner = -1;
    QStringList otherSide;

    // "USB 0403:6001 serial A50285BI", "a pseudo-terminal of uid 0 held by
    // /usr/bin/talmo-plcsim", "device 4:64".
    QString describe() const;
};

// Empty when `now` can be the device `first` was; else what differs, e.g.
// "serial number A50285BI (now FT9ZZ)". An Unknown identity on either side
// (nothing could be seen: the device did not open for the look, or is none)
// cannot be checked and passes.
QString identityDifference(const PortIdentity& first, const PortIdentity& now);

// Where the kernel's views are read; tests give trees of their own.
struct SystemRoots {
    QString sys = QStringLiteral("/sys");
    QString proc = QStringLiteral("/proc");
};

// What tells one device node instance on `fd` from another under the same
// path: its device and inode numbers and when the node was made (a new
// pseudo-terminal under a reused number is a new node). Empty where the
// system cannot say. Cheap (one fstat), unlike identifyPort.
QString deviceInstance(int fd);

// The identity of the device open on `fd` (the path is used only where the
// system has no descriptor to ask: then QSerialPortInfo's ids by name).
PortIdentity identifyPort(int fd, const QString& path, const SystemRoots& roots = {});

// How a serial port finds out its identity (identifyPort; tests put in their
// own).
using PortIdentifier = std::function<PortIdentity(int fd, const QString& path)>;

} // namespace talmo::tools

#endif
