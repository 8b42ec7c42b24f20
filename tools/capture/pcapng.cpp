/*
 * Writes and reads pcapng captures as a chain of blocks. The writer puts down the section header
 * and one interface when it opens, then a block per packet, all little-endian. The reader learns
 * the byte order in start(), after which next() loads one block at a time into block_ and parses
 * it by type. An interface must come before the packets that name it, since their ids and times
 * are checked and scaled by it. A failure is kept in error_ and ends the reading; a file cut short
 * inside a later block only sets truncated_.
 */
#include "pcapng.h"

#include "tool_input.h"

#include <algorithm>

namespace talmo::capture {

namespace {

// Block types.
enum : uint32_t {
    // Its four bytes read the same in both byte orders, so start() can test for it before the
    // order is known.
    kSectionHeader = 0x0A0D0D0A,
    kInterfaceDescription = 0x00000001,
    kEnhancedPacket = 0x00000006,
    // Not a block type but the first field in the body of a section header.
    kByteOrderMagic = 0x1A2B3C4D,
};

// Option codes: the common ones, then by block (shb_, if_, epb_).
enum : uint16_t { kOptEnd = 0, kOptComment = 1 };
// The codes from 2 up mean something else in each block: 2 is the hardware here, the name in an
// interface and the flags in a packet.
enum : uint16_t { kShbHardware = 2, kShbOs = 3, kShbUserAppl = 4 };
enum : uint16_t { kIfName = 2, kIfDescription = 3, kIfTsResol = 9 };
enum : uint16_t { kEpbFlags = 2 };

// The smallest block: type, two lengths.
constexpr int kMinBlock = 12;
// Larger blocks are taken as damage, not as data.
constexpr uint32_t kMaxBlock = 16u * 1024u * 1024u;
// More interfaces than any tool writes (one) or reads.
constexpr int kMaxInterfaces = 1024;
// The reader asks whether to stop once per this many blocks.
constexpr qint64 kStopCheckEvery = 1024;

// ---- writing: little-endian, every field and option padded to 32 bits ------------------

void put16(QByteArray& out, uint16_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Rounds up the size of the whole buffer, not of the last value. This fits only because whatever
// is padded starts at a multiple of 4: an option's 4-byte head and a 5-byte value make 9 bytes,
// padded to 12.
void pad(QByteArray& out) {
    while (out.size() % 4 != 0) {
        out.append('\0');
    }
}

void option(QByteArray& out, uint16_t code, const QByteArray& value) {
    // An option holds at most 65535 bytes; longer texts are cut there.
    const QByteArray v = value.left(0xFFFF);
    put16(out, code);
    // The length without padding, so that the reader can tell the value from the zeros after it.
    put16(out, static_cast<uint16_t>(v.size()));
    out.append(v);
    pad(out);
}

void textOption(QByteArray& out, uint16_t code, const QString& text) {
    if (!text.isEmpty()) {
        option(out, code, text.toUtf8());
    }
}

// Type, length, body, length.
QByteArray block(uint32_t type, const QByteArray& body) {
    QByteArray out;
    // Counts the type and both lengths as well: a body of 20 bytes makes a block of 32. The body
    // must already be padded, as readBlock() refuses a total that is no multiple of 4.
    const auto total = static_cast<uint32_t>(body.size() + kMinBlock);
    put32(out, type);
    put32(out, total);
    out.append(body);
    put32(out, total);
    return out;
}

// ---- reading ------------------------------------------------------------------------------

class Cursor {
public:
    // Keeps a reference, so the bytes must outlive the cursor. The reads do not check the range
    // themselves; callers make sure of the size first.
    Cursor(const QByteArray& bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}
    uint32_t u32(qsizetype at) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<uint8_t>(bytes_.at(at + i));
            // The bytes 00 00 00 0C give 12 when big-endian, the last byte being shifted by 0;
            // little-endian, the same number is stored as 0C 00 00 00.
            v |= static_cast<uint32_t>(b) << (8 * (big_ ? 3 - i : i));
        }
        return v;
    }
    uint16_t u16(qsizetype at) const {
        const auto b0 = static_cast<uint8_t>(bytes_.at(at));
        const auto b1 = static_cast<uint8_t>(bytes_.at(at + 1));
        return static_cast<uint16_t>(big_ ? (b0 << 8) | b1 : (b1 << 8) | b0);
    }

private:
    const QByteArray& bytes_;
    bool big_;
};

struct Option {
    uint16_t code;
    QByteArray value;
};

// The options from `at` to `end`; false when one runs past the end.
bool readOptions(const QByteArray& bytes, const Cursor& c, qsizetype at, qsizetype end,
                 QVector<Option>* out) {
    // The end marker is not required: a list that stops at `end`, or with fewer than 4 bytes left,
    // is accepted too.
    while (at + 4 <= end) {
        const uint16_t code = c.u16(at);
        const uint16_t length = c.u16(at + 2);
        if (code == kOptEnd) {
            return true;
        }
        // Rounded up to whole 32-bit words: a length of 5 takes 8 bytes.
        const qsizetype padded = (length + 3) / 4 * 4;
        // Tested before mid(), which would silently return a shorter value. The padding has to fit
        // as well.
        if (at + 4 + padded > end) {
            return false;
        }
        out->append(Option{code, bytes.mid(at + 4, length)});
        at += 4 + padded;
    }
    return true;
}

QString text(const QByteArray& value) {
    return QString::fromUtf8(value);
}

} // namespace

// ---- PcapngWriter -----------------------------------------------------------------------

bool PcapngWriter::open(const QString& path, const SectionInfo& section,
                        const InterfaceInfo& interface, QString* error) {
    QString why;
    if (!file_.open(path, tools::RecordFile::Mode::Truncate, &why)) {
        *error = QStringLiteral("cannot create the capture %1: %2").arg(path, why);
        return false;
    }
    QByteArray shb;
    put32(shb, kByteOrderMagic);
    put16(shb, 1); // version 1.0
    put16(shb, 0);
    put32(shb, 0xFFFFFFFF); // section length not given
    // The other half of the 64-bit length. As it is left open, the header need not be rewritten
    // when packets are appended.
    put32(shb, 0xFFFFFFFF);
    textOption(shb, kShbHardware, section.hardware);
    textOption(shb, kShbOs, section.os);
    textOption(shb, kShbUserAppl, section.application);
    for (const QString& comment : section.comments) {
        textOption(shb, kOptComment, comment);
    }
    put32(shb, 0); // opt_endofopt

    QByteArray idb;
    put16(idb, static_cast<uint16_t>(interface.linkType));
    put16(idb, 0);
    put32(idb, 0); // no snapshot length limit
    textOption(idb, kIfName, interface.name);
    textOption(idb, kIfDescription, interface.description);
    // States the unit of the packet times. packetBlock() writes timestampUs without scaling, so it
    // has to be 6 for them to read back unchanged.
    option(idb, kIfTsResol, QByteArray(1, static_cast<char>(interface.tsResolution)));
    put32(idb, 0);

    // Both at once: a file that has a section has its interface.
    if (!file_.append(block(kSectionHeader, shb) + block(kInterfaceDescription, idb), &why)) {
        *error = QStringLiteral("cannot create the capture %1: %2").arg(path, why);
        file_.close();
        return false;
    }
    return true;
}

namespace {

QByteArray packetBlock(const Packet& packet) {
    QByteArray epb;
    // Stored as two 32-bit halves, the upper one first, whatever the byte order within each half.
    const auto ts = static_cast<uint64_t>(packet.timestampUs);
    put32(epb, static_cast<uint32_t>(packet.interfaceId));
    put32(epb, static_cast<uint32_t>(ts >> 32));
    put32(epb, static_cast<uint32_t>(ts & 0xFFFFFFFFu));
    put32(epb, static_cast<uint32_t>(packet.data.size()));
    // Captured length, then the length on the line; both are the same because the data is written
    // whole.
    put32(epb, static_cast<uint32_t>(packet.data.size()));
    epb.append(packet.data);
    pad(epb);
    if (packet.direction != Direction::Unknown) {
        QByteArray flags;
        // The enum's value goes into the flags as it is, and the reader casts the low two bits
        // back, so the values of Direction are part of the file format.
        put32(flags, static_cast<uint32_t>(packet.direction));
        option(epb, kEpbFlags, flags);
    }
    for (const QString& comment : packet.comments) {
        textOption(epb, kOptComment, comment);
    }
    put32(epb, 0);
    return block(kEnhancedPacket, epb);
}

} // namespace

bool PcapngWriter::write(const Packet& packet, QString* error) {
    return write(QVector<Packet>{packet}, error);
}

bool PcapngWriter::write(const QVector<Packet>& packets, QString* error) {
    if (!file_.isOpen()) {
        *error = QStringLiteral("the capture is not open");
        return false;
    }
    // Joined first and appended in one call; packets_ grows only when that append succeeded, and
    // then by the whole batch.
    QByteArray blocks;
    for (const Packet& p : packets) {
        blocks += packetBlock(p);
    }
    if (!writeBlocks(blocks, error)) {
        return false;
    }
    packets_ += packets.size();
    return true;
}

bool PcapngWriter::writeBlocks(const QByteArray& blocks, QString* error) {
    if (!file_.append(blocks, &lastReason_)) {
        *error = QStringLiteral("cannot write the capture %1: %2").arg(file_.path(), lastReason_);
        return false;
    }
    return true;
}

void PcapngWriter::close() {
    file_.close();
}

// ---- PcapngReader -------------------------------------------------------------------------

namespace {

// Reads up to n bytes, fewer only at the end of the input.
qint64 readFully(QIODevice* in, char* to, qint64 n) {
    qint64 got = 0;
    while (got < n) {
        // One read may bring fewer bytes than asked for, so it is repeated until n are there or
        // nothing more comes.
        const qint64 r = in->read(to + got, n - got);
        if (r <= 0) {
            // -1 is returned only if nothing was read before the error. After some bytes the short
            // count is returned, which readBlock() treats as a cut block.
            return r < 0 && got == 0 ? -1 : got;
        }
        got += r;
    }
    return got;
}

} // namespace

bool PcapngReader::open(const QString& path, QString* error) {
    name_ = path;
    QString why;
    if (!tools::openInputFile(path, kMaxCaptureBytes, &file_, &why)) {
        *error = QStringLiteral("cannot open the capture %1: %2").arg(path, why);
        return false;
    }
    in_ = &file_;
    return start(error);
}

bool PcapngReader::openBytes(const QByteArray& bytes, QString* error) {
    // The buffer reads from the array it is pointed to, so the bytes are kept in a member for as
    // long as the reader lives.
    bytes_ = bytes;
    buffer_.setBuffer(&bytes_);
    buffer_.open(QIODevice::ReadOnly);
    in_ = &buffer_;
    return start(error);
}

// Returns false so that callers can end with "return fail(...)". done_ keeps next() from reading
// on after the error.
bool PcapngReader::fail(const QString& what) {
    error_ = name_.isEmpty() ? what : QStringLiteral("%1: %2").arg(name_, what);
    done_ = true;
    return false;
}

// The section header, first in every pcapng file; its byte-order magic says
// how the numbers of the whole section are written.
bool PcapngReader::start(QString* error) {
    // peek() leaves the bytes in place for readBlock() to read again. 12 bytes are just enough for
    // the type, the length and the magic at 8.
    const QByteArray first = in_->peek(kMinBlock);
    if (first.size() < kMinBlock || Cursor(first, false).u32(0) != kSectionHeader) {
        fail(QStringLiteral("not a pcapng file (no section header at its start)"));
    } else if (const uint32_t magic = Cursor(first, false).u32(8);
               magic != kByteOrderMagic && magic != 0x4D3C2B1A) {
        fail(QStringLiteral("not a pcapng file (bad byte-order magic)"));
    } else {
        // Little-endian files store the magic as 4D 3C 2B 1A, big-endian ones start with 1A. This
        // has to be set before readBlock(), which needs it for the block length.
        bigEndian_ = static_cast<uint8_t>(first.at(8)) == 0x1A;
        const Read r = readBlock();
        if (r == Read::Block && sectionBlock()) {
            offset_ += block_.size();
        } else if (r == Read::Block) {
            fail(QStringLiteral("malformed section header"));
        } else if (r != Read::Bad) {
            // Reached when the input ended inside the header, which is an error here, unlike in
            // next(). After Read::Bad the message is already set.
            fail(QStringLiteral("not a pcapng file (its section header is cut short)"));
        }
    }
    *error = error_;
    return error_.isEmpty();
}

// End means the input stopped between two blocks, Cut that it stopped inside one. For Bad, fail()
// has already been called; the other results leave error_ alone.
PcapngReader::Read PcapngReader::readBlock() {
    char head[8];
    const qint64 n = readFully(in_, head, sizeof head);
    if (n < 0) {
        fail(in_->errorString());
        return Read::Bad;
    }
    if (n == 0) {
        return Read::End;
    }
    if (n < static_cast<qint64>(sizeof head)) {
        return Read::Cut;
    }
    // Wraps head without copying, so h is valid only while this function runs.
    const QByteArray h = QByteArray::fromRawData(head, sizeof head);
    const uint32_t total = Cursor(h, bigEndian_).u32(4);
    // Checked before block_ is resized, so a damaged length cannot ask for more than kMaxBlock. A
    // total of 13 fails as no multiple of 4.
    if (total < kMinBlock || total % 4 != 0 || total > kMaxBlock) {
        fail(QStringLiteral("bad block length %1 at offset %2").arg(total).arg(offset_));
        return Read::Bad;
    }
    block_.resize(static_cast<qsizetype>(total));
    // block_ holds the block from its type on, so the parsers find the body at 8 and the closing
    // length in the last 4 bytes.
    std::copy(head, head + sizeof head, block_.data());
    const qint64 rest = readFully(in_, block_.data() + sizeof head, total - sizeof head);
    if (rest < 0) {
        fail(in_->errorString());
        return Read::Bad;
    }
    if (rest < static_cast<qint64>(total - sizeof head)) {
        return Read::Cut;
    }
    if (Cursor(block_, bigEndian_).u32(total - 4) != total) {
        fail(QStringLiteral("block lengths disagree at offset %1").arg(offset_));
        return Read::Bad;
    }
    return Read::Block;
}

bool PcapngReader::next(Packet* packet) {
    while (!done_) {
        // Counts only when a stop function is set, and asks it before the 1024th block, the 2048th
        // and so on.
        if (stop_ && ++blocks_ % kStopCheckEvery == 0 && stop_()) {
            return fail(QStringLiteral("stopped"));
        }
        switch (readBlock()) {
        case Read::End:
            done_ = true;
            return false;
        case Read::Cut:
            // Not an error: the packets before the cut have been handed out, and truncated() tells
            // the caller about it.
            truncated_ = true;
            done_ = true;
            return false;
        case Read::Bad:
            return false;
        case Read::Block:
            break;
        }
        const uint32_t type = Cursor(block_, bigEndian_).u32(0);
        bool ok = true;
        bool gotPacket = false;
        if (type == kSectionHeader) {
            done_ = true; // one section is all the tools write; later ones are not read
            return false;
        }
        if (type == kInterfaceDescription) {
            ok = interfaceBlock();
        } else if (type == kEnhancedPacket) {
            ok = gotPacket = packetBlock(packet);
        } else {
            // The block has been read whole by its length, so an unknown type needs no more than
            // counting.
            ++skipped_;
        }
        if (!ok) {
            // interfaceBlock() may have set a more exact message, which must not be overwritten.
            if (error_.isEmpty()) {
                fail(QStringLiteral("malformed block of type %1 at offset %2")
                         .arg(type)
                         .arg(offset_));
            }
            return false;
        }
        // Moved on only after parsing, so that the offset in an error message is the start of the
        // block at fault.
        offset_ += block_.size();
        if (gotPacket) {
            return true;
        }
    }
    return false;
}

bool PcapngReader::sectionBlock() {
    const Cursor c(block_, bigEndian_);
    const qsizetype body = 8;
    const qsizetype end = block_.size() - 4;
    QVector<Option> options;
    // The magic, the version and the section length take 16 bytes; the options follow. `end`
    // leaves out the closing length.
    if (end - body < 16 || !readOptions(block_, c, body + 16, end, &options)) {
        return false;
    }
    for (const Option& o : options) {
        if (o.code == kOptComment) {
            section_.comments << text(o.value);
        } else if (o.code == kShbHardware) {
            section_.hardware = text(o.value);
        } else if (o.code == kShbOs) {
            section_.os = text(o.value);
        } else if (o.code == kShbUserAppl) {
            section_.application = text(o.value);
        }
    }
    return true;
}

bool PcapngReader::interfaceBlock() {
    const Cursor c(block_, bigEndian_);
    const qsizetype body = 8;
    const qsizetype end = block_.size() - 4;
    QVector<Option> options;
    // Link type, a reserved field and the snapshot length take 8 bytes before the options.
    if (end - body < 8 || !readOptions(block_, c, body + 8, end, &options)) {
        return false;
    }
    if (interfaces_.size() >= kMaxInterfaces) {
        return fail(QStringLiteral("more than %1 interfaces").arg(kMaxInterfaces));
    }
    InterfaceInfo i;
    i.linkType = c.u16(body);
    for (const Option& o : options) {
        if (o.code == kIfName) {
            i.name = text(o.value);
        } else if (o.code == kIfDescription) {
            i.description = text(o.value);
        } else if (o.code == kIfTsResol && o.value.size() == 1) {
            i.tsResolution = static_cast<uint8_t>(o.value.at(0));
        }
    }
    // The position in this list is the id packets refer to, so the interfaces must stay in file
    // order.
    interfaces_.append(i);
    return true;
}

bool PcapngReader::packetBlock(Packet* packet) {
    const Cursor c(block_, bigEndian_);
    const qsizetype body = 8;
    const qsizetype end = block_.size() - 4;
    if (end - body < 20) {
        return false;
    }
    // Filled apart and copied out at the end, so a refused block leaves *packet alone and no
    // comments carry over from the packet before.
    Packet p;
    // An id of 2^31 or more turns negative here, which is why the check below tests for that too.
    p.interfaceId = static_cast<int>(c.u32(body));
    const uint64_t ts = (static_cast<uint64_t>(c.u32(body + 4)) << 32) | c.u32(body + 8);
    const uint32_t captured = c.u32(body + 12);
    const qsizetype dataAt = body + 20;
    // Widened before 3 is added: as a 32-bit sum, 0xFFFFFFFF + 3 would wrap to 2 and pass the
    // range check on 64-bit systems.
    const qsizetype padded = (static_cast<qsizetype>(captured) + 3) / 4 * 4;
    QVector<Option> options;
    // The order counts: options are read only once the data is known to fit, and the id is checked
    // before interfaces_ is indexed with it.
    if (dataAt + padded > end || p.interfaceId < 0 || p.interfaceId >= interfaces_.size() ||
        !readOptions(block_, c, dataAt + padded, end, &options)) {
        return false;
    }
    p.data = block_.mid(dataAt, captured);
    // Microseconds, whatever the interface's resolution (powers of ten).
    auto value = static_cast<int64_t>(ts);
    // At resolution 9 a value of 1500000000 is divided by 10 three times to 1500000, dropping any
    // remainder; at resolution 3 a value of 1500 is multiplied up to the same 1500000.
    const int resolution = interfaces_.at(p.interfaceId).tsResolution;
    for (int r = resolution; r > 6 && r < 128; --r) {
        value /= 10;
    }
    for (int r = resolution; r < 6; ++r) {
        value *= 10;
    }
    p.timestampUs = value;
    for (const Option& o : options) {
        if (o.code == kOptComment) {
            p.comments << text(o.value);
        } else if (o.code == kEpbFlags && o.value.size() == 4) {
            // The flags are a number in the section's byte order, so they need a cursor of their
            // own over the option's value.
            const Cursor f(o.value, bigEndian_);
            p.direction = static_cast<Direction>(f.u32(0) & 0x3);
        }
    }
    *packet = p;
    return true;
}

// ---- whole files --------------------------------------------------------------------------

namespace {

bool readAll(PcapngReader& reader, PcapngFile* out, QString* error) {
    Packet p;
    while (reader.next(&p)) {
        out->packets.append(p);
    }
    // next() returns false both at the end and on an error, and only error() tells them apart. On
    // an error the packets read so far stay in *out, but the section and the interfaces are not
    // filled in.
    if (!reader.error().isEmpty()) {
        *error = reader.error();
        return false;
    }
    out->section = reader.section();
    out->interfaces = reader.interfaces();
    // A cut file still counts as read, so callers that need a complete one must look at this.
    out->truncated = reader.truncated();
    out->skippedBlocks = reader.skippedBlocks();
    return true;
}

} // namespace

bool readPcapng(const QString& path, PcapngFile* out, QString* error) {
    *out = PcapngFile();
    PcapngReader reader;
    return reader.open(path, error) && readAll(reader, out, error);
}

bool parsePcapng(const QByteArray& bytes, PcapngFile* out, QString* error) {
    *out = PcapngFile();
    PcapngReader reader;
    return reader.openBytes(bytes, error) && readAll(reader, out, error);
}

} // namespace talmo::capture
