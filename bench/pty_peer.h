// What the peer programs beside talmo-host and talmo-plcsim share
// (talmo-bench-modbus, talmo-bench-pty-floor): a new pseudo-terminal pair in
// raw mode at 115200, and one command line for a server on its master side
// and a client on its terminal side, in the same shape as talmo-plcsim and
// talmo-host watch:
//
//   PROGRAM serve                   a new pseudo-terminal; prints its path and
//                                   answers until SIGTERM (or its parent ends)
//   PROGRAM client PATH N           N exchanges after a warm-up of 100, in the
//                                   one function callgrind is told to count
//   PROGRAM client PATH --duration S  exchanges for S seconds (at most 10^8)
//   PROGRAM pair N                  both sides over a new pseudo-terminal, the
//                                   server in a child process: N exchanges
//
// A client prints one line, "exchanges=N seconds=T perS=R", and exits 0 only
// when every exchange had its whole reply, as expected. Exit 1 on a failure
// (with a message on stderr), 2 on a bad command line.
#ifndef TALMO_BENCH_PTY_PEER_H
#define TALMO_BENCH_PTY_PEER_H

#include <memory>

namespace talmo::bench {

// One client connection on the terminal side.
class PeerClient {
public:
    virtual ~PeerClient() = default;
    // One request and its whole reply; false on any failure.
    virtual bool exchange() = 0;
    // n exchanges in the program's measured function (callgrind's
    // --toggle-collect), stopping at the first failure; returns the good ones.
    virtual long measured(long n) = 0;
    // Whether the last reply carried what the server holds.
    virtual bool lastReplyRight() const = 0;
    // Why the last exchange failed, read straight after it.
    virtual const char* why() const;
};

struct PeerProgram {
    const char* name;
    // Answers requests on the master side's descriptor until the line hangs
    // up (0) or fails (1, with a message on stderr).
    int (*serve)(int masterFd);
    // Opens the terminal at path; nullptr after a message on stderr.
    std::unique_ptr<PeerClient> (*connect)(const char* path);
};

int peerMain(const PeerProgram& program, int argc, char** argv);

} // namespace talmo::bench

#endif
