// The simulated PLC served on a pseudo-terminal pair from a thread of the
// calling process: what the reference host starts when no port is given.
#ifndef TALMO_PLCSIM_EMBEDDED_SIMULATOR_H
#define TALMO_PLCSIM_EMBEDDED_SIMULATOR_H

#include "faults.h"
#include "link_server.h"
#include "plc_model.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace talmo::sim {

struct EmbeddedOptions {
    std::vector<int> stations{1};
    bool liveValues = true; // keep a few registers moving
    int baud = 0;           // > 0: hold replies for their wire time at this rate
    // Framing for the wire time (with baud > 0); 8N1 unless set.
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    int64_t turnaroundUs = 0; // the PLC's own time between request and reply
    // With baud > 0: replies in one piece, or a character at a time.
    ReplyPacing pacing = ReplyPacing::Whole;
    FaultOptions faults; // none unless set
    QString memoryFile;  // initial memory (memory_file.h format); empty: all zero
    // Called on the serving thread for every request, reply and silence.
    std::function<void(const TraceEvent&)> trace;
};

class EmbeddedSimulator {
public:
    EmbeddedSimulator();
    ~EmbeddedSimulator();
    EmbeddedSimulator(const EmbeddedSimulator&) = delete;
    EmbeddedSimulator& operator=(const EmbeddedSimulator&) = delete;

    // Opens a pseudo-terminal pair and starts serving on its master side.
    // Returns the path of the terminal side for the host to open, or an empty
    // text with *error set. A running simulator is stopped first.
    QString start(const EmbeddedOptions& options, QString* error);
    // Stops serving and closes the pair. Safe to call twice.
    void stop();

    // True from a successful start() until stop(), also when the serving
    // thread has ended on a line error (see lastError()).
    bool running() const;
    // Runs fn on the PLC memory with the serving thread held off, e.g. to set
    // values before a test or to compare them after. Does nothing when the
    // simulator was never started.
    void withModel(const std::function<void(PlcModel&)>& fn);
    // Replaces the fault options while serving (next reply on).
    void setFaults(const FaultOptions& faults);
    ServerStats stats() const;
    // Why the serving thread ended on its own (line error), else empty.
    QString lastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace talmo::sim

#endif
