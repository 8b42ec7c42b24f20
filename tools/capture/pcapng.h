// pcapng files, the few block types the tools need: one section header, one
// interface description and enhanced packet blocks, each with its options
// (comments, the direction flags, the interface's name, description and time
// resolution).
//
// Written by hand: the libpcap of the systems we build on writes only the
// classic pcap format, which has no comments, no direction and no interface
// description; Wireshark's own file library has no stable interface for
// other programs. Every block is written whole (or not at all, where the disk
// is full) before the next one, so a file cut short by a crash loses at most
// the block being written, and readers (tshark, capinfos, PcapngReader)
// still open it.
#ifndef TALMO_CAPTURE_PCAPNG_H
#define TALMO_CAPTURE_PCAPNG_H

#include "record_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

namespace talmo::capture {

// The direction bits of an enhanced packet block's epb_flags option.
enum class Direction : uint8_t { Unknown = 0, Inbound = 1, Outbound = 2 };

struct SectionInfo {
    QString application; // shb_userappl
    QString hardware;    // shb_hardware
    QString os;          // shb_os
    QStringList comments;
};

struct InterfaceInfo {
    int linkType = 0;
    QString name;         // if_name
    QString description;  // if_description
    int tsResolution = 6; // if_tsresol: time stamps count 10^-tsResolution seconds
};

struct Packet {
    int64_t timestampUs = 0; // microseconds since 1970-01-01 UTC
    QByteArray data;
    Direction direction = Direction::Unknown;
    QStringList comments;
    int interfaceId = 0;
};

// The largest capture the tools read back (replay, talmo-plcsim --replay):
// at some 250 bytes an exchange, about four million exchanges, days of
// polling at 9600 baud. A larger file is refused before it is read.
constexpr qint64 kMaxCaptureBytes = qint64(1) << 30;

class PcapngWriter {
public:
    PcapngWriter() = default;
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates (truncates) the file and writes the section header and one
    // interface; time stamps in microseconds. False with *error set.
    bool open(const QString& path, const SectionInfo& section, const InterfaceInfo& interface,
              QString* error);
    // Appends one enhanced packet block. False with *error set, naming the
    // system's reason, when the file cannot take it; the file then ends
    // with the blocks before it, whole (the writer stays usable).
    bool write(const Packet& packet, QString* error);
    // Appends the packets as one piece: all of them or none (a request with
    // its reply).
    bool write(const QVector<Packet>& packets, QString* error);
    void close();
    bool isOpen() const { return file_.isOpen(); }
    qint64 packetsWritten() const { return packets_; }
    // The system's reason of the last failed write ("No space left on device").
    const QString& lastReason() const { return lastReason_; }

private:
    bool writeBlocks(const QByteArray& blocks, QString* error);
    tools::RecordFile file_;
    qint64 packets_ = 0;
    QString lastReason_;
};

// A pcapng file read block by block: one block in memory at a time.
class PcapngReader {
public:
    PcapngReader() = default;
    PcapngReader(const PcapngReader&) = delete;
    PcapngReader& operator=(const PcapngReader&) = delete;

    // Opens the file by the tools' rule for input files (tool_input.h),
    // bounded by kMaxCaptureBytes, and reads its section header. False with
    // *error set ("cannot open the capture F: not a regular file", "F: not a
    // pcapng file ...").
    bool open(const QString& path, QString* error);
    // The same from bytes in memory.
    bool openBytes(const QByteArray& bytes, QString* error);
    // While reading, stop() is asked every so many blocks; when it says yes,
    // reading ends as if the file were damaged, with the error "stopped".
    void setStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

    // The next packet. False at the end of the file, when the file ends
    // inside a block (truncated()), and at damage or a stop (error() set).
    bool next(Packet* packet);

    const SectionInfo& section() const { return section_; }
    const QVector<InterfaceInfo>& interfaces() const { return interfaces_; }
    // The file ends inside a block (cut short): the packets before it were read.
    bool truncated() const { return truncated_; }
    qint64 skippedBlocks() const { return skipped_; } // blocks of other types, passed over
    // Empty unless reading stopped at damage or a stop; names the file.
    const QString& error() const { return error_; }

private:
    enum class Read { Block, End, Cut, Bad };
    bool start(QString* error);
    Read readBlock();
    bool fail(const QString& what);
    bool sectionBlock();
    bool interfaceBlock();
    bool packetBlock(Packet* packet);

    QFile file_;
    QBuffer buffer_;
    QByteArray bytes_; // what buffer_ reads
    QIODevice* in_ = nullptr;
    QString name_;
    QByteArray block_;  // the block read last, whole
    qint64 offset_ = 0; // where block_ starts in the file
    bool bigEndian_ = false;
    bool done_ = false;
    bool truncated_ = false;
    qint64 skipped_ = 0;
    qint64 blocks_ = 0;
    std::function<bool()> stop_;
    SectionInfo section_;
    QVector<InterfaceInfo> interfaces_;
    QString error_;
};

struct PcapngFile {
    SectionInfo section;
    QVector<InterfaceInfo> interfaces;
    QVector<Packet> packets;
    // The file ends inside a block (cut short): the packets before it are kept.
    bool truncated = false;
    qint64 skippedBlocks = 0; // blocks of other types, passed over
};

// Reads a whole file (through PcapngReader, so by the same rule). False with
// *error set when it is no pcapng file, or when a block is malformed anywhere
// but at the end (an incomplete last block only sets `truncated`).
bool readPcapng(const QString& path, PcapngFile* out, QString* error);
// The same from bytes in memory.
bool parsePcapng(const QByteArray& bytes, PcapngFile* out, QString* error);

} // namespace talmo::capture

#endif
