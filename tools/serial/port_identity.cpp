/*
 * Puts a port's identity into words for messages and compares two identities taken at different
 * times. Both work on the PortIdentity values alone and ask the system nothing; the kind decides
 * which fields count. The comparison lets an Unknown side pass, then settles a change of kind, and
 * only then looks at the fields of the kind both share. What differs is gathered in a list and
 * joined into one text, so an empty text means that no difference was found.
 */
#include "port_identity.h"

#include <algorithm>

namespace talmo::tools {

namespace {

QString kindText(PortIdentity::Kind kind) {
    switch (kind) {
    case PortIdentity::Kind::Usb:
        return QStringLiteral("a USB adapter");
    case PortIdentity::Kind::PseudoTerminal:
        return QStringLiteral("a pseudo-terminal");
    case PortIdentity::Kind::Device:
        return QStringLiteral("a device");
    case PortIdentity::Kind::Unknown:
        break;
    }
    return QStringLiteral("a device of unknown kind");
}

QString orNone(const QString& text) {
    return text.isEmpty() ? QStringLiteral("none") : text;
}

QString programs(const QStringList& list) {
    return list.isEmpty() ? QStringLiteral("unseen") : list.join(QStringLiteral(", "));
}

} // namespace

QString PortIdentity::describe() const {
    switch (kind) {
    case Kind::Usb: {
        QString text = QStringLiteral("USB %1:%2").arg(vendorId, productId);
        text += serialNumber.isEmpty()
                    ? QStringLiteral(" without a serial number, at USB port %1").arg(usbPort)
                    : QStringLiteral(" serial %1").arg(serialNumber);
        if (!usbInterface.isEmpty()) {
            text += QStringLiteral(" interface %1").arg(usbInterface);
        }
        return text;
    }
    case Kind::PseudoTerminal: {
        QString text = QStringLiteral("a pseudo-terminal");
        // Uid 0 is a real owner, so a negative number marks one that is not known.
        if (owner >= 0) {
            text += QStringLiteral(" of uid %1").arg(owner);
        }
        if (!otherSide.isEmpty()) {
            text += QStringLiteral(" held by %1").arg(otherSide.join(QStringLiteral(", ")));
        }
        return text;
    }
    case Kind::Device:
        return QStringLiteral("device %1").arg(deviceNumber);
    case Kind::Unknown:
        break;
    }
    return QStringLiteral("a device of unknown kind");
}

QString identityDifference(const PortIdentity& first, const PortIdentity& now) {
    using Kind = PortIdentity::Kind;
    if (first.kind == Kind::Unknown || now.kind == Kind::Unknown) {
        return {};
    }
    // This must come before the switch below, which goes by first.kind alone and would compare
    // fields that the other kind leaves empty.
    if (now.kind != first.kind) {
        return QStringLiteral("%1 (now %2)").arg(kindText(first.kind), kindText(now.kind));
    }
    QStringList differ;
    const auto compare = [&differ](const QString& what, const QString& was, const QString& is) {
        if (was != is) {
            // The emptiness shows only in the text, not in the test: a serial number that appears
            // gives "serial number none (now FT9ZZ)". One arg call fills all three places in a
            // single pass, so a "%2" inside a device's own string stays as it is.
            differ << QStringLiteral("%1 %2 (now %3)").arg(what, orNone(was), orNone(is));
        }
    };
    switch (first.kind) {
    case Kind::Usb:
        // Joined into one string, so a change of either id or both gives one entry, such as
        // "vendor:product 0403:6001 (now 0403:6015)".
        compare(QStringLiteral("vendor:product"),
                QStringLiteral("%1:%2").arg(first.vendorId, first.productId),
                QStringLiteral("%1:%2").arg(now.vendorId, now.productId));
        compare(QStringLiteral("serial number"), first.serialNumber, now.serialNumber);
        compare(QStringLiteral("interface"), first.usbInterface, now.usbInterface);
        // The same adapter may come back in another socket; one without a
        // serial number is told from its twin only by where it is plugged in.
        if (first.serialNumber.isEmpty()) {
            compare(QStringLiteral("USB port"), first.usbPort, now.usbPort);
        }
        break;
    case Kind::PseudoTerminal: {
        if (first.owner >= 0 && now.owner >= 0 && first.owner != now.owner) {
            differ << QStringLiteral("owner uid %1 (now %2)").arg(first.owner).arg(now.owner);
        }
        // The program on the other side restarted is the same; another
        // program is not. Where either side cannot be seen, nothing is known.
        const bool shared = std::any_of(
            now.otherSide.begin(), now.otherSide.end(),
            [&first](const QString& program) { return first.otherSide.contains(program); });
        // One program in common is enough: holders A and B, later B and C, count as the same.
        // any_of is false for an empty list, hence the two tests for emptiness before it counts.
        if (!first.otherSide.isEmpty() && !now.otherSide.isEmpty() && !shared) {
            differ << QStringLiteral("held by %1 (now %2)")
                          .arg(programs(first.otherSide), programs(now.otherSide));
        }
        break;
    }
    case Kind::Device:
        // Compared for this kind only: a USB adapter may return under another number and still be
        // the same one.
        compare(QStringLiteral("device number"), first.deviceNumber, now.deviceNumber);
        break;
    case Kind::Unknown:
        break;
    }
    return differ.join(QStringLiteral(", "));
}

} // namespace talmo::tools
