// pcapng files, the few block types the tools need: one section header, one
// interface description and enhanced packet blocks, each with its options
// (comments, the direction flags, the interface's name, description and time
// resolution).
//
// Written by hand: the libpcap of the systems we build on writes only the
// classic pcap format, which has no comments, no direction and no interface
// description; Wireshark's own file library has no stable interface for
// other programs. Every block is written whole and flushed before the next
// one, so a file cut short by a crash loses at most the block being written,
// and readers (tshark, capinfos, PcapngReader) still open it.
#ifndef TALMO_CAPTURE_PCAPNG_H
#define TALMO_CAPTURE_PCAPNG_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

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

class PcapngWriter {
public:
    PcapngWriter() = default;
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates (truncates) the file and writes the section header and one
    // interface; time stamps in microseconds. False with *error set.
    bool open(const QString& path, const SectionInfo& section, const InterfaceInfo& interface,
              QString* error);
    // Appends one enhanced packet block and flushes it. False with *error
    // set when the file cannot take it (the writer stays usable).
    bool write(const Packet& packet, QString* error);
    void close();
    bool isOpen() const { return file_.isOpen(); }
    qint64 packetsWritten() const { return packets_; }

private:
    bool writeBlock(const QByteArray& block, QString* error);
    QFile file_;
    qint64 packets_ = 0;
};

struct PcapngFile {
    SectionInfo section;
    QVector<InterfaceInfo> interfaces;
    QVector<Packet> packets;
    // The file ends inside a block (cut short): the packets before it are kept.
    bool truncated = false;
    qint64 skippedBlocks = 0; // blocks of other types, passed over
};

// Reads a whole file. False with *error set when it is no pcapng file, or
// when a block is malformed anywhere but at the end (an incomplete last
// block only sets `truncated`).
bool readPcapng(const QString& path, PcapngFile* out, QString* error);
// The same from bytes in memory.
bool parsePcapng(const QByteArray& bytes, PcapngFile* out, QString* error);

} // namespace talmo::capture

#endif
