// The serving loop: reads requests off a line by their framing, answers them
// from a PlcModel, and applies wire timing, faults and live values. Two
// loops share the answering: one on a descriptor (a pseudo-terminal's master
// side, or a port's through the serial layer's posix back end) that waits
// only in poll(), on the line and on the stop pipe, so a stop is seen at
// once, also while a reply is being held back (link_server_posix.cpp); and a
// portable one on any Transport (the serial layer's qt back end), which
// looks at the stop signal between waits of at most kStopCheckMs.
#ifndef TALMO_PLCSIM_LINK_SERVER_H
#define TALMO_PLCSIM_LINK_SERVER_H

#include "faults.h"
#include "line_options.h"
#include "link_io.h"
#include "plc_model.h"
#include "stop_signal.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace talmo::sim {

using tools::Parity;
using tools::StopBits;

struct TraceEvent {
    enum class Kind { Request, Reply, Silent, Note };
    Kind kind = Kind::Note;
    int64_t elapsedMs = 0; // since the loop started
    QByteArray bytes;      // the request, or the reply as sent (after faults)
    QString note;          // faults applied, why a request got no reply, ...
};

// How a reply leaves: in one write once its last character would have passed
// the line (a PLC or a converter that buffers the reply), or one character
// at a time, a character time apart, as a UART sends it.
enum class ReplyPacing { Whole, Bytes };

struct ServerOptions {
    FaultOptions faults;
    bool wireTime = false; // hold each reply for its and its request's time on the line
    ReplyPacing pacing = ReplyPacing::Whole;
    tools::SerialSettings line; // rate and framing used for the wire time
    int64_t turnaroundUs = 0;   // the PLC's own time between request and reply
    bool liveValues = false;
    // When set, answers every request in place of the model (a replayed
    // capture): the reply to send, empty for silence. No faults are applied.
    std::function<QByteArray(const QByteArray& request)> answerFrom;
    // Called on the serving thread for every request, reply and silence.
    std::function<void(const TraceEvent&)> trace;
};

struct ServerStats {
    long requests = 0;        // complete frames taken off the line
    long damagedRequests = 0; // of these, damaged before the model saw them
    long answered = 0;        // ACK replies made by the model
    long refused = 0;         // NAK replies made by the model
    long silent = 0;          // requests the model left unanswered
    long sent = 0;            // replies written to the line
    long dropped = 0;
    long corrupted = 0;
    long shortened = 0;
    long lengthened = 0;
    long late = 0;
    long lowerCased = 0;
    long duplicated = 0;  // second copies sent after the next request
    long lateReplies = 0; // replies held back and sent with the next request's

    long garbageBytes = 0; // bytes outside frames
};

class LinkServer {
public:
    // The model is used with `modelMutex` held, so other threads may look at
    // it (under the same mutex) while the loop runs.
    LinkServer(PlcModel& model, std::mutex& modelMutex, ServerOptions options);

    // Serves on `fd` (non-blocking, already configured) until `stopFd` is
    // readable. Returns true on a stop, false with *error set when the line
    // fails (read or write error, hang-up). POSIX only.
    bool run(int fd, int stopFd, QString* error);
    // Serves on an open line until `stop` is notified; the same outcomes.
    bool run(tools::Transport& line, const StopSignal& stop, QString* error);
    // The longest the portable loop waits before it looks at the stop signal.
    static constexpr int kStopCheckMs = 20;

    // Replaces the fault options (and restarts the fault sequences from their
    // seed); takes effect with the next request and reply.
    //
    // Reply faults are drawn for every request whose frame as it came off
    // the line the model answers, damaged on the way in or not, so with
    // request damage added to the same seed every request that is still
    // answered gets the reply faults it got without. (A damaged frame that
    // the model answers although it would not have answered the frame as
    // sent is answered without reply faults.)
    void setFaults(const FaultOptions& faults);
    ServerStats stats() const;

private:
    enum class Wait { Done, Skipped, Stopped, Failed };
    // How long a reply may wait for room on the line before it is given up
    // (nobody reads the other end).
    static constexpr int kWriteStallMs = 2000;
    // One reply to send at sendAtUs.
    struct Outgoing {
        QByteArray bytes;
        int64_t sendAtUs = 0;    // the first character
        int64_t characterUs = 0; // paced a character at a time: the time between two
        QString note;            // the reply faults applied, for the trace
    };
    // What a request gets: the replies to send, in order (none, its own, or
    // one carried over from the request before and then its own).
    struct Answer {
        std::vector<Outgoing> replies;
    };
    void begin();
    // Milliseconds until the next live tick is due; -1 without live values.
    int msToNextLiveTick() const;
    void noteGarbage(int64_t discarded);
    Answer answer(const QByteArray& request);
    void noteSent(const Outgoing& reply);
    // The reply carried over from the request before (a second copy, or one
    // held back) that goes out now that `request` has come in at startUs.
    void takeCarried(const QByteArray& request, int64_t startUs, Answer* answer);
    void noteBlocked(const QByteArray& rest);
    // When a reply's first character leaves, `holdUs` after its request came
    // (the turnaround and any late fault), and how it is paced.
    void schedule(Outgoing* out, int64_t startUs, int64_t holdUs, int requestLength) const;
    // The descriptor loop's waits (link_server_posix.cpp).
    Wait serve(int fd, int stopFd, const QByteArray& request, QString* error);
    Wait sleepUntil(int stopFd, int64_t deadlineUs);
    Wait writeAll(int fd, int stopFd, const QByteArray& bytes, QString* error);
    // The portable loop's.
    Wait serve(tools::Transport& line, const StopSignal& stop, const QByteArray& request,
               QString* error);
    Wait sleepUntil(const StopSignal& stop, int64_t deadlineUs);
    void runLiveTicks();
    int64_t nowUs() const;
    void trace(TraceEvent::Kind kind, const QByteArray& bytes, const QString& note);

    PlcModel& model_;
    std::mutex& modelMutex_;
    ServerOptions options_;
    mutable std::mutex stateMutex_; // guards injector_ and stats_
    FaultInjector injector_;
    ServerStats stats_;
    // A reply that goes out when the next request has come in: a second
    // copy (duplicate) or the reply itself (late reply). Serving thread only.
    QByteArray carried_;
    bool carriedIsCopy_ = false;
    int64_t startUs_ = 0;
    int64_t liveTicksDone_ = 0;
};

} // namespace talmo::sim

#endif
