// How the tools put the link into pcapng files, the same way in every writer
// and reader (talmo-host's --capture and monitor, talmo-plcsim --replay,
// talmo-host replay and the Wireshark dissector tools/wireshark/talmo.lua):
//
//   * one interface of link type 147 (DLT_USER0), named after the port, its
//     description the line settings; time stamps in microseconds;
//   * one packet per frame, its bytes as on the line: requests outbound,
//     replies inbound (epb_flags); a reply that never came is an empty
//     inbound packet at the time it was given up;
//   * a comment on each packet, words that start with "talmo" followed by
//     key=value pairs: "talmo exchange=5 job=read block=D100..D131" on a
//     request, "talmo exchange=5 outcome=good result=1" on its reply, with
//     outcome good, retried, abandoned (result the status number) or local
//     (answered by the host, never on the line; then "local=1" on the
//     request too) and "timed-out=1" when the wait for it ran out;
//     monitor's packets say "talmo monitor kind=request|reply|unframed";
//   * comments on the section header, one setting each, every one that shapes
//     what goes on the line: "talmo.command=read", "talmo.item=D100:10" (one
//     per item, as the user gave it), "talmo.station=1", "talmo.stations=1,2"
//     (the stations the requests address), "talmo.max-frame-words=32",
//     "talmo.multi-station=0", "talmo.plan=driver" (or best, costed with
//     "talmo.turnaround=10", "talmo.frame-gap=0" and the line),
//     "talmo.retries=2", "talmo.retry-budget=per-request",
//     "talmo.demote-after=3", "talmo.demote-for=10000", "talmo.write-mode=2",
//     "talmo.verify-writes=1", "talmo.word-order=low-first",
//     "talmo.line=9600 8E1", "talmo.port=/dev/ttyUSB0". A key a capture does
//     not hold (one made before the key existed) reads as its default.
#ifndef TALMO_CAPTURE_LINK_CAPTURE_H
#define TALMO_CAPTURE_LINK_CAPTURE_H

#include "pcapng.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

namespace talmo::capture {

constexpr int kLinkType = 147; // DLT_USER0 / LINKTYPE_USER0

struct CaptureHeader {
    QString application; // e.g. "talmo-host 1.0.0"
    QString command;     // read, watch, write, scan, serve, monitor
    QStringList items;   // the command's items as given
    int station = 1;
    QVector<int> stations; // the stations addressed, ascending (empty: not known)
    int maxFrameWords = 32;
    bool multiStation = false;
    bool bestPlan = false; // talmo.plan=best
    int turnaroundMs = 10; // what the best plan was costed with
    int frameGapMs = 0;
    int retries = 2;
    bool perRequestRetries = true; // talmo.retry-budget=per-request (else shared)
    int demoteAfter = 3;
    int demoteForMs = 10000;
    int writeMode = 2;
    bool verifyWrites = false;
    bool wordOrderHighFirst = false;
    QString line; // "9600 8E1"
    QString port;
    // The keys the section held ("station", "plan", ...): those missing
    // keep their defaults, and a replay may take them from its command line.
    QStringList present;

    bool has(const char* key) const { return present.contains(QLatin1String(key)); }
    // The stations the capture's requests address: talmo.stations, or for a
    // capture without it the station prefixes of its items and the link's
    // station.
    QVector<int> servedStations() const;
};

SectionInfo sectionFor(const CaptureHeader& header);
InterfaceInfo interfaceFor(const CaptureHeader& header);
// The header stored in a section; false with *error set when the section has
// no talmo settings or one of them is bad.
bool headerFrom(const SectionInfo& section, CaptureHeader* header, QString* error);

// The outcome word of a DataCom result: good, retried, abandoned.
QString outcomeWord(int result);
QString requestComment(qint64 exchange, const QString& job, const QString& block, bool local);
QString replyComment(qint64 exchange, int result, bool timedOut, bool local);
QString monitorComment(const QString& kind);

// The value of `key` in the talmo comment among `comments`; empty if absent.
QString commentValue(const QStringList& comments, const QString& key);

// One request with what came back, as a capture holds it.
struct CapturedExchange {
    qint64 number = 0; // the exchange number of the comments (0: none given)
    QByteArray request;
    QByteArray reply;      // empty: none came
    bool hasReply = false; // a reply packet (possibly empty) followed the request
    int64_t requestUs = 0;
    int64_t replyUs = 0;
    QString outcome; // as written: good, retried, abandoned, local; empty when not known
    int result = 0;  // DataCom's, when the outcome is known
    bool local = false;
};

struct CapturedLink {
    QVector<CapturedExchange> exchanges;
    int orphanReplies = 0; // inbound packets with no request before them
    int unframed = 0;      // packets of neither direction
};

// The exchanges of a file in order: each outbound packet with the inbound
// packet right after it, if any.
CapturedLink exchangesOf(const PcapngFile& file);

// The same exchanges read one at a time from a capture being read, so that
// only one is held at once.
class ExchangeReader {
public:
    // reader: where the packets come from (null: only take() is used).
    explicit ExchangeReader(PcapngReader* reader) : reader_(reader) {}
    // The next exchange; false at the end of the packets (or where the
    // reader stopped: its error() says why).
    bool next(CapturedExchange* exchange);
    // One packet in; true with *done set when that completes an exchange (a
    // request may also begin the next one).
    bool take(const Packet& packet, CapturedExchange* done);
    // At the end: true with *done set when a request was left without reply.
    bool finish(CapturedExchange* done);
    int orphanReplies() const { return orphanReplies_; }
    int unframed() const { return unframed_; }

private:
    PcapngReader* reader_;
    CapturedExchange pending_;
    bool open_ = false; // pending_ waits for its reply
    bool ended_ = false;
    int orphanReplies_ = 0;
    int unframed_ = 0;
};

} // namespace talmo::capture

#endif
