// A port's identity on POSIX systems, from the open descriptor: fstat gives
// the device number; on Linux, sysfs gives a USB adapter's ids from that
// number (/sys/dev/char/MAJOR:MINOR and up to the USB device) and /proc the
// programs holding a pseudo-terminal's other side. The descriptor, not the
// path, is asked, so the identity is that of the device actually opened even
// if the path changed meanwhile (QSerialPortInfo reports the same ids, but
// by name, for whatever the name leads to when asked).
#include "port_identity.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace talmo::tools {

namespace {

#if defined(__linux__)

// A sysfs attribute or a /proc line is short; more is not read.
constexpr qint64 kAttributeBytes = 4096;

QString readAttribute(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.read(kAttributeBytes)).trimmed();
}

QString linkTarget(const QString& path) {
    char buffer[4096];
    const QByteArray name = QFile::encodeName(path);
    const ssize_t n = ::readlink(name.constData(), buffer, sizeof buffer);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, static_cast<int>(n))) : QString();
}

// Walks from the tty's sysfs directory up to the USB device it belongs to,
// if any: the first directory with idVendor and idProduct. The directory
// below it on the way is the interface ("1-1.2:1.0").
bool readUsb(const SystemRoots& roots, unsigned int major, unsigned int minor, PortIdentity* id) {
    const QString devices = QFileInfo(roots.sys + QStringLiteral("/devices")).canonicalFilePath();
    QString dir =
        QFileInfo(QStringLiteral("%1/dev/char/%2:%3").arg(roots.sys).arg(major).arg(minor))
            .canonicalFilePath();
    QString below;
    while (!devices.isEmpty() && dir.startsWith(devices + QLatin1Char('/'))) {
        if (QFileInfo::exists(dir + QStringLiteral("/idVendor")) &&
            QFileInfo::exists(dir + QStringLiteral("/idProduct"))) {
            id->kind = PortIdentity::Kind::Usb;
            id->vendorId = readAttribute(dir + QStringLiteral("/idVendor"));
            id->productId = readAttribute(dir + QStringLiteral("/idProduct"));
            id->serialNumber = readAttribute(dir + QStringLiteral("/serial"));
            id->usbPort = QFileInfo(dir).fileName();
            const int colon = below.indexOf(QLatin1Char(':'));
            id->usbInterface = colon >= 0 ? below.mid(colon + 1) : QString();
            return true;
        }
        below = QFileInfo(dir).fileName();
        dir = QFileInfo(dir).path();
    }
    return false;
}

// The names in a directory (readdir: no stat of each, as a /proc scan wants).
QStringList namesIn(const QString& path) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names << QFile::decodeName(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// The executables of the processes that hold the master side of the
// pseudo-terminal numbered `index`: their descriptors of /dev/ptmx whose
// fdinfo names that tty-index. Only processes this user may look into are
// seen.
QStringList masterHolders(const SystemRoots& roots, int index) {
    QStringList holders;
    const QString wanted = QStringLiteral("tty-index:\t%1").arg(index);
    for (const QString& pid : namesIn(roots.proc)) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric) {
            continue;
        }
        const QString base = roots.proc + QLatin1Char('/') + pid;
        for (const QString& fd : namesIn(base + QStringLiteral("/fd"))) {
            const QString target = linkTarget(QStringLiteral("%1/fd/%2").arg(base, fd));
            if (!target.endsWith(QLatin1String("/ptmx"))) {
                continue;
            }
            const QStringList info = readAttribute(QStringLiteral("%1/fdinfo/%2").arg(base, fd))
                                         .split(QLatin1Char('\n'));
            if (!info.contains(wanted)) {
                continue;
            }
            QString exe = linkTarget(base + QStringLiteral("/exe"));
            exe.remove(QLatin1String(" (deleted)")); // a program rebuilt since it started
            if (!exe.isEmpty() && !holders.contains(exe)) {
                holders << exe;
            }
            break;
        }
    }
    holders.sort();
    return holders;
}

#endif

} // namespace

QString deviceInstance(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    return QStringLiteral("%1:%2:%3.%4")
        .arg(QString::number(static_cast<unsigned long long>(st.st_rdev)),
             QString::number(static_cast<unsigned long long>(st.st_ino)),
             QString::number(static_cast<long long>(st.st_ctim.tv_sec)),
             QString::number(static_cast<long long>(st.st_ctim.tv_nsec)));
}

PortIdentity identifyPort(int fd, const QString& /*path*/, const SystemRoots& roots) {
    PortIdentity id;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return id;
    }
    id.kind = PortIdentity::Kind::Device;
#if defined(__linux__)
    const unsigned int maj = major(st.st_rdev);
    const unsigned int min = minor(st.st_rdev);
    id.deviceNumber = QStringLiteral("%1:%2").arg(maj).arg(min);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC) {
        id.kind = PortIdentity::Kind::PseudoTerminal;
        id.owner = static_cast<long long>(st.st_uid);
        // The terminal sides take majors 136 to 143, 256 numbers each.
        const int index = static_cast<int>((maj - UNIX98_PTY_SLAVE_MAJOR) * 256 + min);
        id.otherSide = masterHolders(roots, index);
        return id;
    }
    readUsb(roots, maj, min, &id);
#else
    id.deviceNumber = QString::number(static_cast<unsigned long long>(st.st_rdev));
    Q_UNUSED(roots);
#endif
    return id;
}

} // namespace talmo::tools
