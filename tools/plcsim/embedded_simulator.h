// The simulated PLC served on a pseudo-terminal pair from a thread of the
// calling process: what the reference host starts when no port is given.
#ifndef TALMO_PLCSIM_EMBEDDED_SIMULATOR_H
#define TALMO_PLCSIM_EMBEDDED_SIMULATOR_H

#include <QString>

#include <memory>
#include <vector>

namespace talmo::sim {

struct EmbeddedOptions {
    std::vector<int> stations{1};
    bool liveValues = true; // keep a few registers moving
    int baud = 0;           // > 0: hold replies for their wire time at this rate
};

class EmbeddedSimulator {
public:
    EmbeddedSimulator();
    ~EmbeddedSimulator();
    EmbeddedSimulator(const EmbeddedSimulator&) = delete;
    EmbeddedSimulator& operator=(const EmbeddedSimulator&) = delete;

    // Opens a pseudo-terminal pair and starts serving on its master side.
    // Returns the path of the terminal side for the host to open, or an empty
    // text with *error set.
    QString start(const EmbeddedOptions& options, QString* error);
    // Stops serving and closes the pair. Safe to call twice.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace talmo::sim

#endif
