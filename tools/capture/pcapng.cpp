/*
 * Writes and parses pcapng captures as a chain of length-framed blocks. On the writing side each
 * body is built in a byte array from put16, put32 and option, framed by block, and passed to
 * writeBlock; open has to succeed before write, since it puts down the section header and the
 * interface that packets refer to. On the reading side parsePcapng finds the byte order from the
 * first block, then walks from block to block by their lengths, using Cursor for numbers and
 * readOptions for the option lists. Writing is always little-endian, while reading takes either
 * order.
 */
#include "pcapng.h"

namespace talmo::capture {

namespace {

// Block types.
enum : uint32_t {
    // These bytes read the same forwards and backwards, so the block type can be recognised before
    // the byte order is known.
    kSectionHeader = 0x0A0D0D0A,
    kInterfaceDescription = 0x00000001,
    kEnhancedPacket = 0x00000006,
    kByteOrderMagic = 0x1A2B3C4D,
};

// Option codes: the common ones, then by block (shb_, if_, epb_).
enum : uint16_t { kOptEnd = 0, kOptComment = 1 };
// Codes from 2 up mean something different in each block type: 2 is the hardware here, the name in
// an interface and the flags in a packet. An option can only be interpreted together with the type
// of its block.
enum : uint16_t { kShbHardware = 2, kShbOs = 3, kShbUserAppl = 4 };
enum : uint16_t { kIfName = 2, kIfDescription = 3, kIfTsResol = 9 };
enum : uint16_t { kEpbFlags = 2 };

// The smallest block: type, two lengths.
constexpr int kMinBlock = 12;
// Larger blocks are taken as damage, not as data.
constexpr uint32_t kMaxBlock = 16u * 1024u * 1024u;

// ---- writing: little-endian, every field and option padded to 32 bits ------------------

void put16(QByteArray& out, uint16_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

// Lowest byte first, whatever the host's own order: 0x1A2B3C4D goes out as 4D 3C 2B 1A.
void put32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Pads by the size of the whole buffer, not of the last value. This fits because each body starts
// empty and its fixed fields fill whole 32-bit words before data or options are added.
void pad(QByteArray& out) {
    while (out.size() % 4 != 0) {
        out.append('\0');
    }
}

void option(QByteArray& out, uint16_t code, const QByteArray& value) {
    // An option holds at most 65535 bytes; longer texts are cut there.
    const QByteArray v = value.left(0xFFFF);
    put16(out, code);
    // The length counts the value without its padding; the reader rounds it up itself. A 5-byte
    // value is stored with length 5 and 3 zero bytes, 12 bytes in all with the option's header.
    put16(out, static_cast<uint16_t>(v.size()));
    out.append(v);
    pad(out);
}

// An empty text leaves the option out altogether, so it reads back as the default empty string.
void textOption(QByteArray& out, uint16_t code, const QString& text) {
    if (!text.isEmpty()) {
        option(out, code, text.toUtf8());
    }
}

// Type, length, body, length.
QByteArray block(uint32_t type, const QByteArray& body) {
    QByteArray out;
    // Both copies of the length cover the entire block, the 12 bytes of framing included. The body
    // must already be padded to 32 bits, since parsePcapng rejects a total that is no multiple of
    // 4.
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
    Cursor(const QByteArray& bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}
    // There is no range check of its own: callers must make sure that all 4 bytes lie inside the
    // array.
    uint32_t u32(qsizetype at) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<uint8_t>(bytes_.at(at + i));
            // Byte i is shifted by 8 * i in little-endian and by 8 * (3 - i) in big-endian, so 1A
            // 2B 3C 4D gives 0x4D3C2B1A or 0x1A2B3C4D.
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
    // Only a reference is held, so the bytes must outlive the cursor.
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
    // An option list may also end without an end marker, simply by reaching the end of the block.
    while (at + 4 <= end) {
        const uint16_t code = c.u16(at);
        const uint16_t length = c.u16(at + 2);
        if (code == kOptEnd) {
            return true;
        }
        // Rounds up to whole words: length 5 gives 8, length 8 stays 8, length 0 stays 0.
        const qsizetype padded = (length + 3) / 4 * 4;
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
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot create the capture %1: %2").arg(path, file_.errorString());
        return false;
    }
    QByteArray shb;
    put32(shb, kByteOrderMagic);
    put16(shb, 1); // version 1.0
    put16(shb, 0);
    // All ones in both halves mark the length as unspecified, so the header need not be rewritten
    // as packets are appended.
    put32(shb, 0xFFFFFFFF); // section length not given
    put32(shb, 0xFFFFFFFF);
    textOption(shb, kShbHardware, section.hardware);
    textOption(shb, kShbOs, section.os);
    textOption(shb, kShbUserAppl, section.application);
    for (const QString& comment : section.comments) {
        textOption(shb, kOptComment, comment);
    }
    // One zero word serves as both code 0 and length 0.
    put32(shb, 0); // opt_endofopt

    QByteArray idb;
    put16(idb, static_cast<uint16_t>(interface.linkType));
    put16(idb, 0);
    put32(idb, 0); // no snapshot length limit
    textOption(idb, kIfName, interface.name);
    textOption(idb, kIfDescription, interface.description);
    option(idb, kIfTsResol, QByteArray(1, static_cast<char>(interface.tsResolution)));
    put32(idb, 0);

    // The section header must come first, as it sets the byte order for what follows. If either
    // block fails the file is closed again, so isOpen tells whether packets can be written.
    if (!writeBlock(block(kSectionHeader, shb), error) ||
        !writeBlock(block(kInterfaceDescription, idb), error)) {
        file_.close();
        return false;
    }
    return true;
}

bool PcapngWriter::write(const Packet& packet, QString* error) {
    if (!file_.isOpen()) {
        *error = QStringLiteral("the capture is not open");
        return false;
    }
    QByteArray epb;
    const auto ts = static_cast<uint64_t>(packet.timestampUs);
    put32(epb, static_cast<uint32_t>(packet.interfaceId));
    // The 64-bit time is stored as two words, the high one first, even though each word is itself
    // little-endian.
    put32(epb, static_cast<uint32_t>(ts >> 32));
    put32(epb, static_cast<uint32_t>(ts & 0xFFFFFFFFu));
    // Captured length and original length are the same, as the data is stored in full.
    put32(epb, static_cast<uint32_t>(packet.data.size()));
    put32(epb, static_cast<uint32_t>(packet.data.size()));
    epb.append(packet.data);
    // The data needs padding of its own before the options, which must start on a 32-bit boundary.
    pad(epb);
    if (packet.direction != Direction::Unknown) {
        QByteArray flags;
        put32(flags, static_cast<uint32_t>(packet.direction));
        option(epb, kEpbFlags, flags);
    }
    for (const QString& comment : packet.comments) {
        textOption(epb, kOptComment, comment);
    }
    put32(epb, 0);
    if (!writeBlock(block(kEnhancedPacket, epb), error)) {
        return false;
    }
    // Counted only once the block has been written and flushed.
    ++packets_;
    return true;
}

bool PcapngWriter::writeBlock(const QByteArray& bytes, QString* error) {
    // A short write counts as a failure just like an error. The flush empties QFile's buffer, so
    // the block reaches the system before the next one is begun.
    if (file_.write(bytes) != bytes.size() || !file_.flush()) {
        *error = QStringLiteral("cannot write the capture %1: %2")
                     .arg(file_.fileName(), file_.errorString());
        return false;
    }
    return true;
}

void PcapngWriter::close() {
    file_.close();
}

// ---- reading ------------------------------------------------------------------------------

bool readPcapng(const QString& path, PcapngFile* out, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open the capture %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!parsePcapng(file.readAll(), out, error)) {
        *error = QStringLiteral("%1: %2").arg(path, *error);
        return false;
    }
    return true;
}

bool parsePcapng(const QByteArray& bytes, PcapngFile* out, QString* error) {
    *out = PcapngFile();
    // 28 bytes are the 12 of framing plus the 16 of fixed section fields; this check also covers
    // the read of the magic at offset 8.
    if (bytes.size() < kMinBlock + 16 || Cursor(bytes, false).u32(0) != kSectionHeader) {
        *error = QStringLiteral("not a pcapng file (no section header at its start)");
        return false;
    }
    const uint32_t magic = Cursor(bytes, false).u32(8);
    // The second value is the magic with its bytes reversed, which is what a little-endian read of
    // a big-endian file gives.
    if (magic != kByteOrderMagic && magic != 0x4D3C2B1A) {
        *error = QStringLiteral("not a pcapng file (bad byte-order magic)");
        return false;
    }
    const Cursor c(bytes, magic != kByteOrderMagic);
    bool sawSection = false;
    qsizetype at = 0;
    while (at < bytes.size()) {
        // Too few bytes are left for even the smallest block. Leaving the loop here still returns
        // true, with the blocks read so far.
        if (at + kMinBlock > bytes.size()) {
            out->truncated = true;
            break;
        }
        const uint32_t type = c.u32(at);
        const uint32_t total = c.u32(at + 4);
        // The minimum also guarantees that the loop advances; a length of 0 would otherwise keep
        // it at the same offset forever.
        if (total < kMinBlock || total % 4 != 0 || total > kMaxBlock) {
            *error = QStringLiteral("bad block length %1 at offset %2").arg(total).arg(at);
            return false;
        }
        // Must come before the trailing length is read, which would otherwise lie past the end of
        // the bytes.
        if (at + total > bytes.size()) {
            out->truncated = true;
            break;
        }
        if (c.u32(at + total - 4) != total) {
            *error = QStringLiteral("block lengths disagree at offset %1").arg(at);
            return false;
        }
        const qsizetype body = at + 8;
        // The body lies between the 8 leading bytes and the trailing length, so end is where that
        // length begins.
        const qsizetype end = at + total - 4;
        QVector<Option> options;
        const auto malformed = [&] {
            *error = QStringLiteral("malformed block of type %1 at offset %2").arg(type).arg(at);
            return false;
        };
        if (type == kSectionHeader) {
            if (sawSection) {
                break; // one section is all the tools write; later ones are not read
            }
            sawSection = true;
            // Options start after the 16 fixed bytes: magic, version and section length.
            if (end - body < 16 || !readOptions(bytes, c, body + 16, end, &options)) {
                return malformed();
            }
            for (const Option& o : options) {
                if (o.code == kOptComment) {
                    out->section.comments << text(o.value);
                } else if (o.code == kShbHardware) {
                    out->section.hardware = text(o.value);
                } else if (o.code == kShbOs) {
                    out->section.os = text(o.value);
                } else if (o.code == kShbUserAppl) {
                    out->section.application = text(o.value);
                }
            }
        } else if (type == kInterfaceDescription) {
            // The 8 fixed bytes are the link type, a reserved field and the snapshot length; only
            // the link type is kept.
            if (end - body < 8 || !readOptions(bytes, c, body + 8, end, &options)) {
                return malformed();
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
            // The position in this list is the id by which packets name their interface, so an
            // interface has to come before its packets.
            out->interfaces.append(i);
        } else if (type == kEnhancedPacket) {
            if (end - body < 20) {
                return malformed();
            }
            Packet p;
            p.interfaceId = static_cast<int>(c.u32(body));
            const uint64_t ts = (static_cast<uint64_t>(c.u32(body + 4)) << 32) | c.u32(body + 8);
            const uint32_t captured = c.u32(body + 12);
            const qsizetype dataAt = body + 20;
            // Widened before adding 3, so that a captured length near the 32-bit limit does not
            // wrap round to a small one.
            const qsizetype padded = (static_cast<qsizetype>(captured) + 3) / 4 * 4;
            // The data must fit before the options behind it are read. The test for negative ids
            // catches those that do not fit an int, and a packet whose interface has not yet
            // appeared is malformed.
            if (dataAt + padded > end || p.interfaceId < 0 ||
                p.interfaceId >= out->interfaces.size() ||
                !readOptions(bytes, c, dataAt + padded, end, &options)) {
                return malformed();
            }
            p.data = bytes.mid(dataAt, captured);
            // Microseconds, whatever the interface's resolution (powers of ten).
            int64_t value = static_cast<int64_t>(ts);
            const int resolution = out->interfaces.at(p.interfaceId).tsResolution;
            // Each step drops one decimal digit and truncates: at resolution 9, 1234567890 is
            // divided three times and becomes 1234567.
            for (int r = resolution; r > 6 && r < 128; --r) {
                value /= 10;
            }
            // The coarser case: at resolution 3 a value of 5 is multiplied three times and becomes
            // 5000. At 6 neither loop runs.
            for (int r = resolution; r < 6; ++r) {
                value *= 10;
            }
            p.timestampUs = value;
            for (const Option& o : options) {
                if (o.code == kOptComment) {
                    p.comments << text(o.value);
                } else if (o.code == kEpbFlags && o.value.size() == 4) {
                    // The option's value is a number in the file's byte order too, so it needs a
                    // cursor set the same way.
                    const Cursor f(o.value, magic != kByteOrderMagic);
                    // Only the two lowest bits hold the direction; the rest of the flags are
                    // dropped. Without this option the packet stays Unknown.
                    p.direction = static_cast<Direction>(f.u32(0) & 0x3);
                }
            }
            out->packets.append(p);
        } else {
            ++out->skippedBlocks;
        }
        // Steps by the block's stated length, not by what was parsed, which is how unknown types
        // are passed over.
        at += total;
    }
    return true;
}

} // namespace talmo::capture
