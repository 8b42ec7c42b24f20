// The plan as people and scripts read it: the text and the JSON, whole or
// written piece by piece.
#include "plan.h"

#include "frame_text.h"
#include "json_stream.h"

#include <QJsonArray>

#include <algorithm>
#include <optional>

namespace talmo::host {

namespace {

// Microseconds as milliseconds rounded to one decimal: 12345 becomes "12.3". The JSON does not use
// this; it divides by 1000.0 and keeps the fraction.
QString ms(qint64 us) {
    return QString::number(static_cast<double>(us) / 1000.0, 'f', 1);
}

// The total under "bytes" is worked out here, as PlanCost holds just the two directions. writeCost
// writes the same fields to the stream, so a field added to one must be added to the other.
QJsonObject costJson(const PlanCost& c) {
    return QJsonObject{
        {QStringLiteral("frames"), c.frames},
        {QStringLiteral("bytesSent"), static_cast<double>(c.bytesSent)},
        {QStringLiteral("bytesReceived"), static_cast<double>(c.bytesReceived)},
        {QStringLiteral("bytes"), static_cast<double>(c.bytesSent + c.bytesReceived)},
        {QStringLiteral("cycleMs"), static_cast<double>(c.cycleUs) / 1000.0}};
}

// The plan's text as it is made, handed on in pieces of about 64 K
// characters: the text of a large screen is never held whole.
class TextOut {
public:
    // The sink is held by reference, so the function passed in must outlive this object.
    explicit TextOut(const std::function<void(const QString&)>& sink) : sink_(sink) {
        // Room for the first piece plus the line that carries it past kPiece, since the size is
        // looked at when a line ends and not while it grows.
        text_.reserve(kPiece + 1024);
    }
    // A copy would hold the same pending text, and both destructors would hand it to the sink.
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    // The last piece, mostly shorter than kPiece, leaves here. Callers that need the whole text
    // must let the object go out of scope first.
    ~TextOut() { flush(); }

    TextOut& operator<<(const QString& text) {
        text_ += text;
        return *this;
    }
    TextOut& operator<<(QChar c) {
        text_ += c;
        return *this;
    }
    // `text` in a field of |width| characters as QString::arg fills one:
    // right-aligned for a positive width, left-aligned for a negative one.
    void field(const QString& text, int width) {
        // Zero or negative when the text fills the field or is wider; then nothing is padded and
        // nothing is cut, so a long block name pushes its row to the right. "D100..D131" has 10
        // characters and gets 10 spaces after it at width -20; "7" gets two before it at width 3.
        const qsizetype pad = std::abs(width) - text.size();
        if (width > 0 && pad > 0) {
            text_.append(QString(pad, QLatin1Char(' ')));
        }
        text_ += text;
        if (width < 0 && pad > 0) {
            text_.append(QString(pad, QLatin1Char(' ')));
        }
    }
    // The texts with one space between each two, copied in one piece.
    void spaced(const QStringList& texts) {
        // With no texts the length below would start at -1, and the resize would cut off the last
        // character already in the buffer.
        if (texts.isEmpty()) {
            return;
        }
        // One space fewer than there are texts: texts of 4, 3 and 5 characters need 2 + 12 = 14.
        // The copy loop must fill exactly this many, as resize leaves the new characters unset.
        qsizetype length = texts.size() - 1;
        for (const QString& t : texts) {
            length += t.size();
        }
        const qsizetype at = text_.size();
        text_.resize(at + length);
        // Taken after the resize, which may move the buffer.
        QChar* to = text_.data() + at;
        for (qsizetype k = 0; k < texts.size(); ++k) {
            if (k > 0) {
                *to++ = QLatin1Char(' ');
            }
            to = std::copy(texts.at(k).cbegin(), texts.at(k).cend(), to);
        }
    }
    void endLine() {
        text_ += QLatin1Char('\n');
        // Checked at line ends alone, so a piece grown past the limit is handed on with its last
        // line complete. Line breaks inside a text given to << do not trigger this.
        if (text_.size() >= kPiece) {
            flush();
        }
    }
    void flush() {
        // The destructor may run just after endLine has handed everything on; the sink is then not
        // called with an empty text.
        if (!text_.isEmpty()) {
            sink_(text_);
            text_.clear();
        }
    }

private:
    static constexpr qsizetype kPiece = 1 << 16;
    const std::function<void(const QString&)>& sink_;
    QString text_;
};

// One row per frame, numbered from 1. The widths -20, 5, 6 and 7 stand both in the heading and in
// the rows and must change together; the "  #" of the heading matches the number field of 3. The
// items come last because their length is not bounded.
void frameTable(TextOut& out, const QVector<PlanFrame>& frames, const PlanSettings& s) {
    out << QStringLiteral("  #  %1 %2 %3 %4  items")
               .arg(QStringLiteral("block"), -20)
               .arg(QStringLiteral("sent"), 5)
               .arg(QStringLiteral("reply"), 6)
               .arg(QStringLiteral("ms"), 7);
    out.endLine();
    int n = 0;
    for (const PlanFrame& f : frames) {
        // "%1  %2 %3 %4 %5  %6" of QString::arg, field by field.
        out.field(QString::number(++n), 3);
        out << QStringLiteral("  ");
        out.field(f.block, -20);
        out << QLatin1Char(' ');
        out.field(QString::number(f.requestLength), 5);
        out << QLatin1Char(' ');
        out.field(QString::number(f.replyLength), 6);
        out << QLatin1Char(' ');
        out.field(ms(frameCostUs(s, f.requestLength, f.replyLength)), 7);
        out << QStringLiteral("  ");
        out.spaced(f.covers);
        out.endLine();
    }
}

// The block names in reading order, for comparing two plans.
QStringList blocksOf(const QVector<PlanFrame>& frames) {
    QStringList blocks;
    for (const PlanFrame& f : frames) {
        blocks << f.block;
    }
    return blocks;
}

// The tree form of what writeBlocks streams. The order of the keys here does not matter, since
// QJsonObject sorts them.
QJsonArray blocksJson(const QVector<PlanFrame>& frames, const PlanSettings& s) {
    QJsonArray out;
    for (const PlanFrame& f : frames) {
        QJsonArray covered;
        for (const QString& c : f.covers) {
            covered.append(c);
        }
        QJsonObject o{
            {QStringLiteral("block"), f.block},
            {QStringLiteral("station"), f.station},
            {QStringLiteral("regType"), f.regType},
            {QStringLiteral("address"), f.address},
            {QStringLiteral("count"), f.count},
            {QStringLiteral("requestLength"), f.requestLength},
            {QStringLiteral("replyLength"), f.replyLength},
            {QStringLiteral("ms"),
             static_cast<double>(frameCostUs(s, f.requestLength, f.replyLength)) / 1000.0},
            {QStringLiteral("items"), covered}};
        // The best plan's frames have no request bytes; for them the key is left out rather than
        // written empty. Bytes 01 0A are given as "010A".
        if (!f.request.isEmpty()) {
            o.insert(QStringLiteral("request"), QString::fromLatin1(f.request.toHex()).toUpper());
        }
        out.append(o);
    }
    return out;
}

// Names the driver's blocks whose count is above the limit; the text and both JSON forms use it.
// The setting is first brought into 1 to 127, so 0 counts as 1 and 200 as 127. With a limit of 32,
// a block of 33 units is listed and one of 32 is not.
QStringList overLimit(const Plan& p) {
    QStringList over;
    const int limit = std::clamp(p.settings.maxFrameWords, 1, 127);
    for (const PlanFrame& f : p.frames) {
        if (f.count > limit) {
            over << f.block;
        }
    }
    return over;
}

} // namespace

// Writes the heading, the driver's table, the best plan's table if it differs, then the totals and
// the comparisons drawn from them. The sink has received everything once this returns, because
// `out` is destroyed at the end.
void writePlanText(const Plan& p, const std::function<void(const QString&)>& sink) {
    const PlanSettings& s = p.settings;
    TextOut out(sink);
    // The bits per character come in halves: 21 half bits are shown as 10.5. The word limit is
    // shown as set, not clamped as in overLimit.
    out << QStringLiteral("Read plan of %1 item%2 at %3 (%4 bits per character), at most %5 words "
                          "per frame; PLC turnaround %6 ms per frame")
               .arg(p.items)
               .arg(p.items == 1 ? QString() : QStringLiteral("s"))
               .arg(s.serial.describe())
               .arg(static_cast<double>(halfBitsPerCharacter(s.serial)) / 2.0)
               .arg(s.maxFrameWords)
               .arg(s.turnaroundMs);
    if (s.frameGapMs > 0) {
        out << QStringLiteral(", frame gap %1 ms").arg(s.frameGapMs);
    }
    out.endLine();
    out.endLine();
    frameTable(out, p.frames, s);
    // Compares names and order, so the same blocks read in another order count as different and
    // bring the second table.
    const bool sameBlocks = blocksOf(p.frames) == blocksOf(p.bestFrames);
    if (!sameBlocks) {
        out << QStringLiteral("\nThe best possible plan for the same items:\n");
        frameTable(out, p.bestFrames, s);
    }
    const auto summary = [](const PlanCost& c) {
        return QStringLiteral("%1 frame%2, %3 bytes (%4 sent, %5 received), cycle %6 ms")
            .arg(c.frames)
            .arg(c.frames == 1 ? QString() : QStringLiteral("s"))
            .arg(c.bytesSent + c.bytesReceived)
            .arg(c.bytesSent)
            .arg(c.bytesReceived)
            .arg(ms(c.cycleUs));
    };
    out << QStringLiteral("\nMerged by the driver: %1\n").arg(summary(p.merged));
    out << QStringLiteral("Item by item:         %1\n").arg(summary(p.separate));
    out << QStringLiteral("Best possible:        %1\n").arg(summary(p.best));
    // The percentage is taken of the item-by-item time, so a zero there must not reach the
    // division.
    if (p.separate.cycleUs > 0) {
        // Bridged gaps can make a merged cycle longer than reading item by item.
        const double saved = 100.0 * static_cast<double>(p.separate.cycleUs - p.merged.cycleUs) /
                             static_cast<double>(p.separate.cycleUs);
        // Item by item 200 ms against 150 ms merged gives 25, "saves 25%"; 220 ms merged gives
        // -10, whose sign is turned for "costs 10%".
        out << (saved >= 0 ? QStringLiteral("Merging saves %1% of the cycle time.\n")
                                 .arg(QString::number(saved, 'f', 0))
                           : QStringLiteral("Merging costs %1% more cycle time (gaps read).\n")
                                 .arg(QString::number(-saved, 'f', 0)));
    }
    // The percentage comes ready in the plan, while the milliseconds are worked out here: cycles
    // of 110000 and 100000 us show 10.0 ms.
    out << QStringLiteral("Gap to the best plan: %1% (%2 ms per cycle)%3\n")
               .arg(QString::number(p.gapPercent, 'f', 1))
               .arg(ms(p.merged.cycleUs - p.best.cycleUs))
               .arg(sameBlocks ? QStringLiteral("; the driver's blocks are the best ones")
                               : QString());
    const QStringList over = overLimit(p);
    if (!over.isEmpty()) {
        // A bit block whose first item does not start on a byte reads one
        // byte more than the limit; the best plan keeps to the limit.
        out << QStringLiteral("The driver reads more than %1 units in one frame in %2, which "
                              "the best plan does not.\n")
                   .arg(std::clamp(s.maxFrameWords, 1, 127))
                   .arg(over.join(QStringLiteral(", ")));
    }
}

QString planText(const Plan& p) {
    QString out;
    // `out` is complete when the call returns, since the last piece is handed over before that.
    writePlanText(p, [&out](const QString& piece) { out += piece; });
    return out;
}

// Builds the whole tree in memory. writePlanJson must give the same keys and values, so every
// change here needs its twin there. The top-level "items" is a number, while "items" under
// "perItem" is a list.
QJsonObject planJson(const Plan& p) {
    QJsonArray perItem;
    for (const ItemCost& ic : p.perItem) {
        QJsonObject o = costJson(ic.cost);
        o.insert(QStringLiteral("item"), ic.item);
        perItem.append(o);
    }
    QJsonObject merged = costJson(p.merged);
    merged.insert(QStringLiteral("blocks"), blocksJson(p.frames, p.settings));
    // Blocks of more units than a frame may hold (the best plan has none).
    merged.insert(QStringLiteral("overLimit"), QJsonArray::fromStringList(overLimit(p)));
    QJsonObject separate = costJson(p.separate);
    separate.insert(QStringLiteral("items"), perItem);
    QJsonObject best = costJson(p.best);
    best.insert(QStringLiteral("blocks"), blocksJson(p.bestFrames, p.settings));
    return QJsonObject{{QStringLiteral("items"), p.items},
                       {QStringLiteral("link"), p.settings.serial.describe()},
                       {QStringLiteral("baud"), p.settings.serial.baud},
                       {QStringLiteral("bitsPerCharacter"),
                        static_cast<double>(halfBitsPerCharacter(p.settings.serial)) / 2.0},
                       {QStringLiteral("maxFrameWords"), p.settings.maxFrameWords},
                       {QStringLiteral("turnaroundMs"), p.settings.turnaroundMs},
                       {QStringLiteral("frameGapMs"), p.settings.frameGapMs},
                       {QStringLiteral("merged"), merged},
                       {QStringLiteral("perItem"), separate},
                       {QStringLiteral("best"), best},
                       {QStringLiteral("gapPercent"), p.gapPercent}};
}

} // namespace talmo::host

namespace talmo::host {

namespace {

// The fields of costJson, in the order QJsonObject keeps them.
void writeCost(JsonStream& j, const PlanCost& c) {
    // Writes into an object the caller has already opened and will close. The stream does not get
    // its keys sorted here, so the caller must put keys such as "blocks" before this call, and
    // "item", "items" or "overLimit" after it.
    j.key("bytes");
    j.value(static_cast<double>(c.bytesSent + c.bytesReceived));
    j.key("bytesReceived");
    j.value(static_cast<double>(c.bytesReceived));
    j.key("bytesSent");
    j.value(static_cast<double>(c.bytesSent));
    j.key("cycleMs");
    j.value(static_cast<double>(c.cycleUs) / 1000.0);
    j.key("frames");
    j.value(c.frames);
}

// Writes the array value for a key the caller has just written. The fields are those of blocksJson
// in sorted order, so "request" falls between "replyLength" and "requestLength".
void writeBlocks(JsonStream& j, const QVector<PlanFrame>& frames, const PlanSettings& s) {
    j.beginArray();
    for (const PlanFrame& f : frames) {
        j.beginObject();
        j.key("address");
        j.value(f.address);
        j.key("block");
        j.value(f.block);
        j.key("count");
        j.value(f.count);
        j.key("items");
        j.beginArray();
        for (const QString& c : f.covers) {
            j.value(c);
        }
        j.endArray();
        j.key("ms");
        j.value(static_cast<double>(frameCostUs(s, f.requestLength, f.replyLength)) / 1000.0);
        j.key("regType");
        j.value(f.regType);
        j.key("replyLength");
        j.value(f.replyLength);
        // The same condition as in blocksJson; otherwise the two outputs would differ for the best
        // plan.
        if (!f.request.isEmpty()) {
            j.key("request");
            j.value(QString::fromLatin1(f.request.toHex()).toUpper());
        }
        j.key("requestLength");
        j.value(f.requestLength);
        j.key("station");
        j.value(f.station);
        j.endObject();
    }
    j.endArray();
}

} // namespace

// Walks the plan once and writes each value as it comes to it. A new key must go in at its sorted
// place, not at the end, or the bytes no longer match those of the tree.
void writePlanJson(const Plan& p, const std::optional<bool>& demoScreen,
                   const std::function<void(const QByteArray&)>& sink) {
    // The keys of planJson's objects in the order QJsonObject keeps them.
    JsonStream j(sink);
    j.beginObject();
    j.key("baud");
    j.value(p.settings.serial.baud);
    j.key("best");
    j.beginObject();
    // "blocks" sorts before "bytes", the first key of writeCost, so the blocks go ahead of the
    // totals.
    j.key("blocks");
    writeBlocks(j, p.bestFrames, p.settings);
    writeCost(j, p.best);
    j.endObject();
    j.key("bitsPerCharacter");
    j.value(static_cast<double>(halfBitsPerCharacter(p.settings.serial)) / 2.0);
    // Tests whether a value was given, not what it is: false is written as false, and an unset one
    // leaves the key out.
    if (demoScreen) {
        j.key("demoScreen");
        j.value(*demoScreen);
    }
    j.key("frameGapMs");
    j.value(p.settings.frameGapMs);
    j.key("gapPercent");
    j.value(p.gapPercent);
    j.key("items");
    j.value(p.items);
    j.key("link");
    j.value(p.settings.serial.describe());
    j.key("maxFrameWords");
    j.value(p.settings.maxFrameWords);
    j.key("merged");
    j.beginObject();
    j.key("blocks");
    writeBlocks(j, p.frames, p.settings);
    writeCost(j, p.merged);
    // Sorts after "frames", the last key of writeCost. The array is written even when no block is
    // over the limit, as in planJson.
    j.key("overLimit");
    j.beginArray();
    for (const QString& block : overLimit(p)) {
        j.value(block);
    }
    j.endArray();
    j.endObject();
    j.key("perItem");
    j.beginObject();
    // The totals of reading item by item come before the list, as "items" sorts after "frames".
    writeCost(j, p.separate);
    j.key("items");
    j.beginArray();
    for (const ItemCost& ic : p.perItem) {
        j.beginObject();
        writeCost(j, ic.cost);
        j.key("item");
        j.value(ic.item);
        j.endObject();
    }
    j.endArray();
    j.endObject();
    j.key("turnaroundMs");
    j.value(p.settings.turnaroundMs);
    j.endObject();
}

} // namespace talmo::host
