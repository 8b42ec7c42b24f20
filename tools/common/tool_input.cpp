/*
 * Reads files named by the user whole, within a size limit, and checks digit strings.
 * readInputFile tests type and size before it reads, then reads up to one byte past the limit, so
 * a file that grew since the test is still caught. *content is set only on success and *why only
 * on failure; on Unix the descriptor is closed on every path after a successful open.
 */
#include "tool_input.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#endif

namespace talmo::tools {

namespace {

QString notRegular() {
    return QStringLiteral("not a regular file");
}

QString tooLarge() {
    return QStringLiteral("larger than %1 MiB").arg(kMaxInputFileBytes / (1024 * 1024));
}

#if defined(Q_OS_UNIX)

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The file, read to its end or one byte past the limit, whichever comes first.
bool readBounded(int fd, qint64 expected, QByteArray* content, QString* why) {
    QByteArray data;
    // One byte more than the file's size lets the end show without growing the buffer: a 100-byte
    // file fills 100 of 101, and the next read returns 0.
    data.resize(static_cast<int>(std::min(expected, kMaxInputFileBytes) + 1));
    qint64 got = 0;
    for (;;) {
        if (got == data.size()) {
            if (got > kMaxInputFileBytes) {
                *why = tooLarge(); // it grew while being read
                return false;
            }
            // got is at least 1 here, so doubling makes room each time, up to one byte past the
            // limit.
            data.resize(static_cast<int>(std::min<qint64>(2 * got, kMaxInputFileBytes + 1)));
        }
        const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = systemError(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    data.resize(static_cast<int>(got));
    *content = data;
    return true;
}

#endif

} // namespace

bool readInputFile(const QString& path, QByteArray* content, QString* why) {
#if defined(Q_OS_UNIX)
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened, so a device is never opened at all; and
    // again once open, for a file swapped in between.
    struct stat before {};
    if (::stat(name.constData(), &before) != 0) {
        *why = systemError(errno);
        return false;
    }
    if (!S_ISREG(before.st_mode)) {
        *why = notRegular();
        return false;
    }
    // O_NONBLOCK keeps a FIFO swapped in after stat() from blocking the open; fstat() then refuses
    // it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = systemError(errno);
        return false;
    }
    struct stat opened {};
    bool ok = false;
    if (::fstat(fd, &opened) != 0) {
        *why = systemError(errno);
    } else if (!S_ISREG(opened.st_mode)) {
        *why = notRegular();
    } else if (opened.st_size > kMaxInputFileBytes) {
        *why = tooLarge();
    } else {
        ok = readBounded(fd, opened.st_size, content, why);
    }
    ::close(fd);
    return ok;
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        *why = QStringLiteral("No such file or directory");
        return false;
    }
    if (!info.isFile()) {
        *why = notRegular();
        return false;
    }
    if (info.size() > kMaxInputFileBytes) {
        *why = tooLarge();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    const QByteArray data = file.read(kMaxInputFileBytes + 1);
    // Holds only if the file grew after info.size() was read.
    if (data.size() > kMaxInputFileBytes) {
        *why = tooLarge();
        return false;
    }
    *content = data;
    return true;
#endif
}

bool isDigitsOnly(const QString& text, int base) {
    if (text.isEmpty()) {
        return false;
    }
    // For base 8 "17" passes and "18" fails; any base but 8 is checked as decimal.
    const QLatin1Char highest(base == 8 ? '7' : '9');
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > highest) {
            return false;
        }
    }
    return true;
}

} // namespace talmo::tools
