// Which Host a request may name. A page from another site whose name the
// attacker points at 127.0.0.1 (DNS rebinding) reaches the panel with that
// name in Host; answering only the names the panel is really reached by
// keeps such pages from reading values or sending writes.
#ifndef TALMO_HOST_HOST_CHECK_H
#define TALMO_HOST_HOST_CHECK_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace talmo::host {

class HostCheck {
public:
    // `names`: host names or addresses, without port (the listen address,
    // localhost, and those given with --allow-host).
    explicit HostCheck(const QStringList& names = {});

    // Whether a Host header's value (name or address, with or without
    // port; an IPv6 address in brackets) is one of them. An empty or
    // missing Host is not.
    bool allows(const QByteArray& header) const;

    const QStringList& names() const { return names_; }

private:
    QStringList names_;
};

} // namespace talmo::host

#endif
