/*
 * Turns a capture's settings into the comments of a pcapng section header and back, and packets
 * into exchanges of a request and its reply. Number and flag keys are written and read through the
 * same two tables, so an entry added there works in both directions. The key=value words written
 * on packets are read back by commentValue(). Packets go one by one through take(), which holds at
 * most one open request; finish() must follow the last packet, or a request still waiting is lost.
 */
#include "link_capture.h"

#include <QRegularExpression>

#include <algorithm>

namespace talmo::capture {

namespace {

const QString kPrefix = QStringLiteral("talmo.");

QString setting(const char* key, const QString& value) {
    return kPrefix + QLatin1String(key) + QLatin1Char('=') + value;
}

// Both limits are inclusive, and *out is set only on success, so a refused value leaves the field
// as it was. "128" for max-frame-words parses but is above 127 and fails.
bool readInt(const QString& text, int low, int high, int* out) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || v < low || v > high) {
        return false;
    }
    *out = v;
    return true;
}

// The settings that are numbers, with the ranges talmo-host takes them in.
const struct IntKey {
    const char* key;
    // A pointer to member, so the same entry serves sectionFor() to read the field and
    // readSetting() to set it.
    int CaptureHeader::*field;
    int low, high;
} kIntKeys[] = {
    {"max-frame-words", &CaptureHeader::maxFrameWords, 1, 127},
    {"turnaround", &CaptureHeader::turnaroundMs, 0, 600000},
    {"frame-gap", &CaptureHeader::frameGapMs, 0, 600000},
    {"retries", &CaptureHeader::retries, 0, 1000},
    {"demote-after", &CaptureHeader::demoteAfter, 0, 1000000},
    {"demote-for", &CaptureHeader::demoteForMs, 1, 86400000},
    {"write-mode", &CaptureHeader::writeMode, -2147483647, 2147483647},
};

// The settings of two values: the word for true, then for false.
const struct FlagKey {
    const char* key;
    bool CaptureHeader::*field;
    const char* on;
    const char* off;
} kFlagKeys[] = {
    {"multi-station", &CaptureHeader::multiStation, "1", "0"},
    {"plan", &CaptureHeader::bestPlan, "best", "driver"},
    {"retry-budget", &CaptureHeader::perRequestRetries, "per-request", "shared"},
    {"verify-writes", &CaptureHeader::verifyWrites, "1", "0"},
    {"word-order", &CaptureHeader::wordOrderHighFirst, "high-first", "low-first"},
};

QString stationsText(const QVector<int>& stations) {
    QStringList parts;
    for (const int st : stations) {
        parts << QString::number(st);
    }
    return parts.join(QLatin1Char(','));
}

// "1,2,5": ascending, each once, 0 to 255.
bool readStations(const QString& text, QVector<int>* out) {
    out->clear();
    for (const QString& part : text.split(QLatin1Char(','))) {
        int st = 0;
        // Comparing with the last station refuses duplicates as well as a wrong order: "1,2,2"
        // fails at its third part. An empty text fails too, since split() gives one empty part and
        // that is no number.
        if (!readInt(part.trimmed(), 0, 255, &st) || (!out->isEmpty() && st <= out->constLast())) {
            return false;
        }
        out->append(st);
    }
    return true;
}

} // namespace

QVector<int> CaptureHeader::servedStations() const {
    if (!stations.isEmpty()) {
        return stations;
    }
    // An item names its station as "2:D100"; one without names the link's.
    QVector<int> out;
    bool unnamed = items.isEmpty();
    for (const QString& item : items) {
        const int colon = static_cast<int>(item.indexOf(QLatin1Char(':')));
        bool ok = false;
        // The part before the colon counts only if it is a number from 0 to 255. "2:D100" gives 2;
        // "D100:10" gives "D100", which does not parse, so that item falls to the link's station.
        const int st = colon > 0 ? item.left(colon).toInt(&ok, 10) : -1;
        if (ok && st >= 0 && st <= 255) {
            out.append(st);
        } else {
            unnamed = true;
        }
    }
    if (unnamed) {
        out.append(station);
    }
    // unique() drops only equal neighbours, so the sort must come first. Items 2:D100, D5:10 and
    // 2:D7 on link station 1 give 2, 2, 1, then 1, 2.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Numbers and flags are written even at their default values, so headerFrom() lists their keys as
// present and does not depend on the reader's defaults.
SectionInfo sectionFor(const CaptureHeader& h) {
    SectionInfo s;
    s.application = h.application;
    s.comments << setting("command", h.command);
    for (const QString& item : h.items) {
        s.comments << setting("item", item);
    }
    s.comments << setting("station", QString::number(h.station));
    // Left out when empty, because readStations() refuses an empty value and the whole header
    // would then fail to read.
    if (!h.stations.isEmpty()) {
        s.comments << setting("stations", stationsText(h.stations));
    }
    for (const IntKey& k : kIntKeys) {
        s.comments << setting(k.key, QString::number(h.*k.field));
    }
    for (const FlagKey& k : kFlagKeys) {
        s.comments << setting(k.key, QLatin1String(h.*k.field ? k.on : k.off));
    }
    s.comments << setting("line", h.line) << setting("port", h.port);
    return s;
}

InterfaceInfo interfaceFor(const CaptureHeader& h) {
    InterfaceInfo i;
    i.linkType = kLinkType;
    i.name = h.port;
    i.description = QStringLiteral("%1 at %2").arg(h.port, h.line);
    // Ten to the minus 6: the writer stores timestampUs unscaled, so the unit must be
    // microseconds.
    i.tsResolution = 6;
    return i;
}

namespace {

// One setting into *h; false when its value is bad. Keys this version does
// not know are passed over (a later version's).
bool readSetting(const QString& key, const QString& value, CaptureHeader* h) {
    for (const IntKey& k : kIntKeys) {
        if (key == QLatin1String(k.key)) {
            return readInt(value, k.low, k.high, &(h->*k.field));
        }
    }
    for (const FlagKey& k : kFlagKeys) {
        if (key == QLatin1String(k.key)) {
            // Any word but the one for true sets false, and the return then accepts only the word
            // for false. "plan=driver" gives false and succeeds; "plan=fast" gives false and
            // fails.
            h->*k.field = value == QLatin1String(k.on);
            return h->*k.field || value == QLatin1String(k.off);
        }
    }
    if (key == QLatin1String("command")) {
        h->command = value;
    } else if (key == QLatin1String("item")) {
        // Added to the list, so repeated items keep their order; for the other keys a later
        // comment replaces the earlier value.
        h->items << value;
    } else if (key == QLatin1String("station")) {
        return readInt(value, 0, 255, &h->station);
    } else if (key == QLatin1String("stations")) {
        return readStations(value, &h->stations);
    } else if (key == QLatin1String("line")) {
        h->line = value;
    } else if (key == QLatin1String("port")) {
        h->port = value;
    }
    return true;
}

} // namespace

bool headerFrom(const SectionInfo& section, CaptureHeader* h, QString* error) {
    *h = CaptureHeader();
    h->application = section.application;
    bool any = false;
    for (const QString& comment : section.comments) {
        if (!comment.startsWith(kPrefix)) {
            continue;
        }
        // Split at the first '=', so a value may hold further ones. "talmo.item=D100:10" gives the
        // key "item" and the value "D100:10".
        const int eq = static_cast<int>(comment.indexOf(QLatin1Char('=')));
        if (eq < 0) {
            continue;
        }
        // Set before the key is looked up, so a section holding only unknown keys still counts as
        // having settings.
        any = true;
        const QString key = comment.mid(kPrefix.size(), eq - kPrefix.size());
        if (!readSetting(key, comment.mid(eq + 1), h)) {
            *error = QStringLiteral("bad setting '%1' in the capture's header").arg(comment);
            return false;
        }
        if (!h->present.contains(key)) {
            h->present << key;
        }
    }
    if (!any) {
        *error = QStringLiteral("the capture's header holds no talmo settings");
        return false;
    }
    return true;
}

QString outcomeWord(int result) {
    if (result == 1) {
        return QStringLiteral("good");
    }
    return result == 0 ? QStringLiteral("retried") : QStringLiteral("abandoned");
}

QString requestComment(qint64 exchange, const QString& job, const QString& block, bool local) {
    // job and block are put in by one call, so a '%' marker inside job is not replaced by block.
    // Neither may hold a space, as commentValue() splits the comment there.
    QString c = QStringLiteral("talmo exchange=%1 job=%2 block=%3").arg(exchange).arg(job, block);
    if (local) {
        c += QStringLiteral(" local=1");
    }
    return c;
}

QString replyComment(qint64 exchange, int result, bool timedOut, bool local) {
    QString c = QStringLiteral("talmo exchange=%1 outcome=%2 result=%3")
                    .arg(exchange)
                    .arg(local ? QStringLiteral("local") : outcomeWord(result))
                    .arg(result);
    if (timedOut) {
        c += QStringLiteral(" timed-out=1");
    }
    return c;
}

QString monitorComment(const QString& kind) {
    return QStringLiteral("talmo monitor kind=%1").arg(kind);
}

QString commentValue(const QStringList& comments, const QString& key) {
    for (const QString& comment : comments) {
        // The space matters: it keeps out the section's settings, which start with "talmo.".
        if (!comment.startsWith(QLatin1String("talmo "))) {
            continue;
        }
        const QStringList words = comment.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString& w : words) {
            // The '=' is part of the match, so a longer word that merely starts with the key is
            // not taken. The first match wins.
            if (w.startsWith(key + QLatin1Char('='))) {
                return w.mid(key.size() + 1);
            }
        }
    }
    return {};
}

bool ExchangeReader::take(const Packet& p, CapturedExchange* done) {
    if (p.direction == Direction::Outbound) {
        // The waiting request must be handed out before pending_ is overwritten. With requests A
        // and B and then a reply, B's arrival completes A without a reply, and the reply completes
        // B.
        const bool replaced = open_;
        if (replaced) {
            *done = pending_; // a request that got no reply packet
        }
        pending_ = CapturedExchange();
        pending_.request = p.data;
        pending_.requestUs = p.timestampUs;
        // Without an exchange word the text is empty and the number becomes 0.
        pending_.number = commentValue(p.comments, QStringLiteral("exchange")).toLongLong();
        pending_.local = commentValue(p.comments, QStringLiteral("local")) == QLatin1String("1");
        open_ = true;
        return replaced;
    }
    if (p.direction == Direction::Inbound) {
        if (!open_) {
            ++orphanReplies_;
            return false;
        }
        pending_.reply = p.data;
        pending_.hasReply = true;
        pending_.replyUs = p.timestampUs;
        pending_.outcome = commentValue(p.comments, QStringLiteral("outcome"));
        pending_.result = commentValue(p.comments, QStringLiteral("result")).toInt();
        pending_.local = pending_.local || pending_.outcome == QLatin1String("local");
        // Closed here, so a second inbound packet in a row counts as an orphan and cannot replace
        // the reply.
        open_ = false;
        *done = pending_;
        return true;
    }
    // A packet without a direction leaves an open request waiting.
    ++unframed_;
    return false;
}

bool ExchangeReader::finish(CapturedExchange* done) {
    if (!open_) {
        return false;
    }
    open_ = false;
    *done = pending_;
    return true;
}

bool ExchangeReader::next(CapturedExchange* exchange) {
    Packet p;
    while (!ended_ && reader_ != nullptr && reader_->next(&p)) {
        if (take(p, exchange)) {
            return true;
        }
    }
    // Once the packets end, the reader is not asked again. finish() then gives a request left
    // open, once, and the next call returns false. This also happens when the reader stopped on an
    // error.
    ended_ = true;
    return finish(exchange);
}

CapturedLink exchangesOf(const PcapngFile& file) {
    CapturedLink link;
    ExchangeReader pairs(nullptr);
    CapturedExchange e;
    for (const Packet& p : file.packets) {
        if (pairs.take(p, &e)) {
            link.exchanges.append(e);
        }
    }
    if (pairs.finish(&e)) {
        link.exchanges.append(e);
    }
    link.orphanReplies = pairs.orphanReplies();
    link.unframed = pairs.unframed();
    return link;
}

} // namespace talmo::capture
