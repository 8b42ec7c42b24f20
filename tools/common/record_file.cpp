/*
 * Writes whole records to a file and, when a write stops partway, tries to cut the file back to
 * the size it had before. The same methods are implemented twice: on Unix over a raw descriptor
 * and system calls, elsewhere over a QFile. open() gives up whatever was held before and fills the
 * handle, which append(), head() and size() then use until close() or the destructor releases it.
 * Failures come back as false with a text in *why, while head() and size() answer with nothing or
 * 0.
 */
#include "record_file.h"

#include "tool_input.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talmo::tools {

namespace {

QString cutRecord(qsizetype written, qsizetype size) {
    return QStringLiteral("; the last record is cut (%1 of its %2 bytes written)")
        .arg(written)
        .arg(size);
}

} // namespace

#if defined(Q_OS_UNIX)
struct RecordFile::Handle {
    // -1 means closed: append(), head(), size(), close() and isOpen() all go by it.
    int fd = -1;
    bool regular = false; // only a regular file can be cut back
};

#else
struct RecordFile::Handle {
    QFile file;
};

#endif

RecordFile::RecordFile() : handle_(std::make_unique<Handle>()) {}

RecordFile::~RecordFile() {
    close();
}

#if defined(Q_OS_UNIX)

bool RecordFile::open(const QString& path, Mode mode, QString* why) {
    // The old file is given up first, so after a failed open the object is closed and path()
    // already names the new file.
    close();
    path_ = path;
    // O_APPEND: every record goes to the end, wherever another writer left it.
    const int flags =
        O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (mode == Mode::Truncate ? O_TRUNC : 0);
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0 && errno == EACCES) {
        // A file this user may write but not read: written all the same
        // (head() then finds nothing).
        fd = ::open(name.constData(), (flags & ~O_RDWR) | O_WRONLY, 0666);
    }
    if (fd < 0) {
        *why = systemErrorText(errno);
        return false;
    }
    struct stat st {};
    // The descriptor is not in handle_ yet, so close() would not find it: a failure here has to
    // release it on the spot.
    if (::fstat(fd, &st) != 0) {
        *why = systemErrorText(errno);
        ::close(fd);
        return false;
    }
    handle_->fd = fd;
    handle_->regular = S_ISREG(st.st_mode);
    return true;
}

bool RecordFile::append(const QByteArray& record, QString* why) {
    const int fd = handle_->fd;
    if (fd < 0) {
        *why = QStringLiteral("the file is not open");
        return false;
    }
    // Stays -1 when there is no length to go back to, as for a pipe or a device.
    off_t before = -1;
    if (handle_->regular) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            *why = systemErrorText(errno);
            return false;
        }
        // The link count is the number of names the file still has. A file that was only renamed
        // keeps its name count and is still written.
        if (st.st_nlink == 0) {
            *why = systemErrorText(ENOENT) + QStringLiteral(" (the file was removed)");
            return false;
        }
        before = st.st_size;
    }
    qsizetype done = 0;
    int error = 0;
    // write() may take fewer bytes than offered without failing, so the rest is offered again.
    // With 60 of 100 bytes taken, the next call offers 40 from offset 60; if that one fails, done
    // is 60 and the file is cut back to before.
    while (done < record.size()) {
        const ssize_t n =
            ::write(fd, record.constData() + done, static_cast<size_t>(record.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 brings no errno of its own. EIO stands in, because an error of 0 would
            // make the record count as written.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    if (error == 0) {
        return true;
    }
    *why = systemErrorText(error);
    // With done at 0 there is nothing to undo. A negative before must be tested first, so that it
    // never reaches ftruncate().
    if (done > 0 && (before < 0 || ::ftruncate(fd, before) != 0)) {
        *why += cutRecord(done, record.size());
    }
    return false;
}

QByteArray RecordFile::head(qint64 max) const {
    QByteArray out;
    if (handle_->fd < 0 || !handle_->regular || max <= 0) {
        return out;
    }
    out.resize(static_cast<qsizetype>(max));
    qsizetype got = 0;
    // pread() takes its own offset and leaves the descriptor's position alone. The end of the file
    // or a read error ends the loop, and the bytes got so far are returned.
    while (got < out.size()) {
        const ssize_t n =
            ::pread(handle_->fd, out.data() + got, static_cast<size_t>(out.size() - got), got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += n;
    }
    out.resize(got);
    return out;
}

qint64 RecordFile::size() const {
    struct stat st {};
    if (handle_->fd < 0 || !handle_->regular || ::fstat(handle_->fd, &st) != 0) {
        return 0;
    }
    return st.st_size;
}

void RecordFile::close() {
    if (handle_->fd >= 0) {
        ::close(handle_->fd);
        handle_->fd = -1;
    }
}

bool RecordFile::isOpen() const {
    return handle_->fd >= 0;
}

#else

bool RecordFile::open(const QString& path, Mode mode, QString* why) {
    close();
    path_ = path;
    handle_->file.setFileName(path);
    const QIODevice::OpenMode how =
        QIODevice::ReadWrite | (mode == Mode::Truncate ? QIODevice::Truncate : QIODevice::Append);
    if (!handle_->file.open(how)) {
        *why = handle_->file.errorString();
        return false;
    }
    return true;
}

bool RecordFile::append(const QByteArray& record, QString* why) {
    QFile& f = handle_->file;
    if (!f.isOpen()) {
        *why = QStringLiteral("the file is not open");
        return false;
    }
    const qint64 before = f.size();
    // With Truncate the file is not opened in append mode, so the position has to be put at the
    // end before each write.
    f.seek(before);
    const qint64 n = f.write(record);
    // QFile buffers what it is given: write() can accept every byte and the system still refuse
    // them at flush(). Only both together count as success.
    if (n == record.size() && f.flush()) {
        return true;
    }
    *why = f.errorString();
    if (n > 0 && (f.isSequential() || !f.resize(before))) {
        *why += cutRecord(n, record.size());
    }
    return false;
}

QByteArray RecordFile::head(qint64 max) const {
    QFile& f = handle_->file;
    if (!f.isOpen() || f.isSequential() || !f.seek(0)) {
        return {};
    }
    const QByteArray out = f.read(max);
    // Reading and writing share one position in a QFile, so it goes back to the end after the
    // header is read.
    f.seek(f.size());
    return out;
}

qint64 RecordFile::size() const {
    return handle_->file.isSequential() ? 0 : handle_->file.size();
}

void RecordFile::close() {
    handle_->file.close();
}

bool RecordFile::isOpen() const {
    return handle_->file.isOpen();
}

#endif

} // namespace talmo::tools
