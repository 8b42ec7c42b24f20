// The files the tools write record by record (talmo-host's --log,
// --trace-file and --capture): each record reaches the file whole or not at
// all. A record is handed to the system in one piece; when the system takes
// only part of it (a full disk) or none, the file is cut back to where the
// record began, so that what the file holds is always whole records, and the
// caller learns the system's reason. A file that was removed while open
// (its directory deleted) takes writes that nobody will ever read: that is
// reported as a failure too.
#ifndef TALMO_TOOLS_RECORD_FILE_H
#define TALMO_TOOLS_RECORD_FILE_H

#include <QByteArray>
#include <QString>

#include <memory>

namespace talmo::tools {

class RecordFile {
public:
    enum class Mode { Append, Truncate };

    RecordFile();
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Opens path for writing at its end (created when missing), emptied
    // first with Truncate. False with *why set to the system's reason
    // ("Permission denied", "Read-only file system").
    bool open(const QString& path, Mode mode, QString* why);
    // Appends record whole. False with *why set when it could not be: then
    // the file holds what it held before (or, where it cannot be cut back,
    // such as a pipe, *why says that the record is cut).
    bool append(const QByteArray& record, QString* why);
    // Up to max bytes from the file's start (an existing file's header).
    QByteArray head(qint64 max) const;
    // The file's size now; 0 for a file that is not a regular one.
    qint64 size() const;
    void close();
    bool isOpen() const;
    QString path() const { return path_; }

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    QString path_;
};

} // namespace talmo::tools

#endif
