/*
 * Creates a pseudo-terminal pair and puts both ends in raw mode. openPtyPair works on a local
 * PtyPair and hands it to the caller only after the last step succeeds, so a failure leaves *pair
 * as it was. Failed steps release what is open through closePtyPair, which skips descriptors still
 * at -1.
 */
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace talmo::sim {

QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

bool makeRaw(int fd, QString* error) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        *error = systemError("tcgetattr");
        return false;
    }
    cfmakeraw(&tio);
    // A blocking read waits for at least one byte and has no timeout.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *error = systemError("tcsetattr");
        return false;
    }
    return true;
}

bool openPtyPair(PtyPair* pair, QString* error) {
    PtyPair p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0) {
        *error = systemError("posix_openpt");
        return false;
    }
    // The message is built before closing, because close may overwrite the errno it reports.
    const auto fail = [&](const char* what) {
        *error = systemError(what);
        closePtyPair(&p);
        return false;
    };
    if (grantpt(p.master) != 0) {
        return fail("grantpt");
    }
    if (unlockpt(p.master) != 0) {
        return fail("unlockpt");
    }
    // ptsname may reuse its buffer on a later call, hence the copy into p.path.
    const char* name = ptsname(p.master);
    if (name == nullptr) {
        return fail("ptsname");
    }
    p.path = QString::fromLocal8Bit(name);
    if (fcntl(p.master, F_SETFD, FD_CLOEXEC) != 0) {
        return fail("fcntl");
    }
    const int flags = fcntl(p.master, F_GETFL);
    if (flags < 0 || fcntl(p.master, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail("fcntl");
    }
    // Possible only after grantpt and unlockpt; O_NOCTTY keeps it from becoming the controlling
    // terminal.
    p.terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.terminal < 0) {
        return fail("open terminal side");
    }
    QString why;
    if (!makeRaw(p.terminal, &why) || !makeRaw(p.master, &why)) {
        *error = why;
        closePtyPair(&p);
        return false;
    }
    *pair = p;
    return true;
}

void closePtyPair(PtyPair* pair) {
    if (pair->terminal >= 0) {
        close(pair->terminal);
    }
    if (pair->master >= 0) {
        close(pair->master);
    }
    // Back to -1, so a second call closes nothing.
    pair->terminal = -1;
    pair->master = -1;
}

} // namespace talmo::sim
