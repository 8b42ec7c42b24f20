#include "link_capture.h"

#include <QRegularExpression>

namespace talmo::capture {

namespace {

const QString kPrefix = QStringLiteral("talmo.");

QString setting(const char* key, const QString& value) {
    return kPrefix + QLatin1String(key) + QLatin1Char('=') + value;
}

bool readInt(const QString& text, int low, int high, int* out) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || v < low || v > high) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace

SectionInfo sectionFor(const CaptureHeader& h) {
    SectionInfo s;
    s.application = h.application;
    s.comments << setting("command", h.command);
    for (const QString& item : h.items) {
        s.comments << setting("item", item);
    }
    s.comments << setting("station", QString::number(h.station))
               << setting("max-frame-words", QString::number(h.maxFrameWords))
               << setting("multi-station",
                          h.multiStation ? QStringLiteral("1") : QStringLiteral("0"))
               << setting("retries", QString::number(h.retries))
               << setting("write-mode", QString::number(h.writeMode)) << setting("line", h.line)
               << setting("port", h.port);
    return s;
}

InterfaceInfo interfaceFor(const CaptureHeader& h) {
    InterfaceInfo i;
    i.linkType = kLinkType;
    i.name = h.port;
    i.description = QStringLiteral("%1 at %2").arg(h.port, h.line);
    i.tsResolution = 6;
    return i;
}

bool headerFrom(const SectionInfo& section, CaptureHeader* h, QString* error) {
    *h = CaptureHeader();
    h->application = section.application;
    bool any = false;
    for (const QString& comment : section.comments) {
        if (!comment.startsWith(kPrefix)) {
            continue;
        }
        const int eq = static_cast<int>(comment.indexOf(QLatin1Char('=')));
        if (eq < 0) {
            continue;
        }
        any = true;
        const QString key = comment.mid(kPrefix.size(), eq - kPrefix.size());
        const QString value = comment.mid(eq + 1);
        bool good = true;
        if (key == QLatin1String("command")) {
            h->command = value;
        } else if (key == QLatin1String("item")) {
            h->items << value;
        } else if (key == QLatin1String("station")) {
            good = readInt(value, 0, 255, &h->station);
        } else if (key == QLatin1String("max-frame-words")) {
            good = readInt(value, 1, 127, &h->maxFrameWords);
        } else if (key == QLatin1String("multi-station")) {
            h->multiStation = value == QLatin1String("1");
            good = h->multiStation || value == QLatin1String("0");
        } else if (key == QLatin1String("retries")) {
            good = readInt(value, 0, 1000, &h->retries);
        } else if (key == QLatin1String("write-mode")) {
            good = readInt(value, -2147483647, 2147483647, &h->writeMode);
        } else if (key == QLatin1String("line")) {
            h->line = value;
        } else if (key == QLatin1String("port")) {
            h->port = value;
        }
        if (!good) {
            *error = QStringLiteral("bad setting '%1' in the capture's header").arg(comment);
            return false;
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
        if (!comment.startsWith(QLatin1String("talmo "))) {
            continue;
        }
        const QStringList words = comment.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString& w : words) {
            if (w.startsWith(key + QLatin1Char('='))) {
                return w.mid(key.size() + 1);
            }
        }
    }
    return {};
}

bool ExchangeReader::take(const Packet& p, CapturedExchange* done) {
    if (p.direction == Direction::Outbound) {
        const bool replaced = open_;
        if (replaced) {
            *done = pending_; // a request that got no reply packet
        }
        pending_ = CapturedExchange();
        pending_.request = p.data;
        pending_.requestUs = p.timestampUs;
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
        open_ = false;
        *done = pending_;
        return true;
    }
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
