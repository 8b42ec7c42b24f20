// Seeded, reproducible damage to the simulator's replies and requests, each
// kind with its own probability. The same seed, options and sequence of
// frames give the same damage on every run and platform: every reply
// consumes exactly eight numbers of a std::mt19937_64 (whose output the C++
// standard fixes), every request exactly three numbers of a second one seeded
// with seed ^ 0x9E3779B97F4A7C15, turned into probabilities and positions by
// this file's own arithmetic. The two never share draws, so damaging requests
// leaves the reply faults where they were. The faults that give a reply to
// another request (duplicate, late reply) take two numbers per reply of a
// third, seeded with seed ^ 0xD1B54A32D192ED03, so they too leave the others
// where they were.
#ifndef TALMO_PLCSIM_FAULTS_H
#define TALMO_PLCSIM_FAULTS_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <random>

namespace talmo::sim {

struct FaultOptions {
    // Probabilities in 0..1, one independent draw each per reply.
    double drop = 0;       // send nothing
    double corrupt = 0;    // replace one data character or checksum digit by another digit
    double shortReply = 0; // leave out the last byte
    double longReply = 0;  // repeat the byte in front of ETX, so ETX stands one place late
    double late = 0;       // hold the reply lateMs longer
    double lowerCase = 0;  // checksum letters A-F in lower case (no change if it has none)
    // One draw per request taken off the line, before the model sees it:
    // alter one character (see FaultInjector::damageRequest).
    double damageRequests = 0;
    // Replies that answer the wrong request, as a relay or a repeater makes
    // them. Duplicate: the reply goes out as usual and once more as soon as
    // the next request has come in, before that one is answered. Late reply:
    // the reply is held until the next request has come in and then goes out
    // when that request's own reply would go, just before it. A late reply is
    // never duplicated as well.
    double duplicate = 0;
    double lateReply = 0;
    int lateMs = 500;
    uint64_t seed = 1;

    bool any() const;
};

// What was done to one reply.
struct FaultResult {
    QByteArray bytes; // what to send; empty when dropped
    bool dropped = false;
    bool corrupted = false;
    int corruptedAt = -1; // index of the replaced character
    bool shortened = false;
    bool lengthened = false;
    bool lowerCased = false;  // true only if a checksum letter was changed
    int delayMs = 0;          // extra hold before sending
    bool duplicated = false;  // send a second copy when the next request has come in
    bool heldForNext = false; // send it with the next request's reply, not now
    // "drop", "corrupt@9" (the index), "short", "long", "late 500 ms", "lower-case", "duplicate",
    // "late reply", joined by ", ".
    QString describe() const;
};

// What was done to one request.
struct RequestDamage {
    QByteArray bytes; // what the model is given: the request, or its damaged copy
    bool damaged = false;
    int damagedAt = -1; // index of the altered character
    // "damaged@5" (the index), or empty.
    QString describe() const;
};

class FaultInjector {
public:
    explicit FaultInjector(const FaultOptions& options = {});

    // Decides the faults of one reply and applies them. Drop wins over all
    // others; when both short and long are drawn only short is applied.
    // Corruption touches one of the data characters (the bytes between the
    // six reply characters and ETX) or one of the two checksum digits; the
    // new character is another upper-case hexadecimal digit, so the reply
    // still looks well formed and only its checksum gives it away.
    FaultResult apply(const QByteArray& reply);

    // Takes the eight draws of one reply without applying them: for a
    // request the model would have answered but whose damaged copy it did
    // not, so that later replies get the faults they get without damage.
    void skipReply();

    // Decides whether one request is damaged and damages it: one character
    // between STX and the last checksum digit (offsets 1 .. n-1) is replaced
    // by another printable character (0x20 .. 0x7E), so the frame keeps its
    // boundaries. One changed character always breaks the checksum (a byte
    // changes by less than 256) or, at the ETX, the framing: the model stays
    // silent and carries out nothing. Requests shorter than two bytes are
    // left alone.
    RequestDamage damageRequest(const QByteArray& request);

    const FaultOptions& options() const { return options_; }

private:
    struct ReplyDraws {
        bool drop, corrupt, shortReply, longReply, late, lowerCase;
        uint64_t position, digit;
        bool duplicate, lateReply;
    };
    ReplyDraws drawReply();
    static double uniform(std::mt19937_64& rng); // [0, 1) from 53 bits of one draw

    FaultOptions options_;
    std::mt19937_64 rng_;        // replies
    std::mt19937_64 requestRng_; // requests
    std::mt19937_64 orderRng_;   // replies given to another request
};

} // namespace talmo::sim

#endif
