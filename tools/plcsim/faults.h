// Seeded, reproducible damage to the simulator's replies, each kind with its
// own probability. The same seed, options and sequence of replies give the
// same damage on every run and platform: every reply consumes exactly eight
// numbers of a std::mt19937_64 (whose output the C++ standard fixes), turned
// into probabilities and positions by this file's own arithmetic.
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
    bool lowerCased = false; // true only if a checksum letter was changed
    int delayMs = 0;         // extra hold before sending
    // "drop", "corrupt@9" (the index), "short", "long", "late 500 ms", "lower-case", joined by ",
    // ".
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

    const FaultOptions& options() const { return options_; }

private:
    double uniform(); // [0, 1) from 53 bits of one draw

    FaultOptions options_;
    std::mt19937_64 rng_;
};

} // namespace talmo::sim

#endif
