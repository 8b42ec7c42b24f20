/*
 * Turns a peer program's command line into a server, a client or both joined over a new
 * pseudo-terminal. peerMain checks the arguments and hands the PeerProgram to one of three
 * runners, which reach the protocol through its serve and connect functions and the PeerClient
 * that connect returns. A client run warms up, times its exchanges, prints the result and then
 * checks the last reply. Failure reasons travel in errno, so they have to be read before another
 * call changes it.
 */
#include "pty_peer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace talmo::bench {

const char* PeerClient::why() const {
    // An errno of 0 means the read ended without a system error, such as at an end of file, where
    // strerror would report success.
    return errno == 0 ? "no reply" : std::strerror(errno);
}

namespace {

constexpr long kWarmUp = 100;
constexpr long kMaxExchanges = 100000000; // bounds a --duration run

// Plain descriptors with no destructor: the runners close them by hand or leave them to the end of
// the process.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

// A new pair, the terminal side raw at 115200 (as every client sets it).
bool openPty(Pty& pty, const char* program) {
    termios tio{};
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    char name[128] = {};
    if (openpty(&pty.master, &pty.slave, name, &tio, nullptr) != 0) {
        std::fprintf(stderr, "%s: openpty: %s\n", program, std::strerror(errno));
        return false;
    }
    pty.path = name;
    return true;
}

void printResult(long exchanges, double seconds) {
    std::printf("exchanges=%ld seconds=%.6f perS=%.1f\n", exchanges, seconds,
                seconds > 0 ? static_cast<double>(exchanges) / seconds : 0.0);
    std::fflush(stdout);
}

// The warm-up, then n exchanges (n > 0) or as many as fit in `seconds`.
int runClient(const PeerProgram& program, const char* path, long n, double seconds) {
    std::unique_ptr<PeerClient> client = program.connect(path);
    if (!client) {
        return 1;
    }
    // Runs before the clock starts. A failure here returns without a result line.
    for (long i = 0; i < kWarmUp; ++i) {
        if (!client->exchange()) {
            std::fprintf(stderr, "%s: exchange %ld of the warm-up failed: %s\n", program.name,
                         i + 1, client->why());
            return 1;
        }
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long done = 0;
    bool failed = false;
    if (n > 0) {
        done = client->measured(n);
        // measured stops at the first failure, so a short count is the failure: 4200 of 5000 is
        // reported below as exchange 4201.
        failed = done != n;
    } else {
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds));
        // The clock is read between exchanges, so the last one may end after the deadline; the
        // rate stays right because elapsed is measured, not taken from seconds.
        while (done < kMaxExchanges && Clock::now() < end) {
            if (!client->exchange()) {
                failed = true;
                break;
            }
            ++done;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string reason = failed ? client->why() : ""; // before printing moves errno
    printResult(done, elapsed);
    if (failed) {
        std::fprintf(stderr, "%s: exchange %ld failed: %s\n", program.name, done + 1,
                     reason.c_str());
        return 1;
    }
    // Compared once, after the timing, so the check adds nothing to the measured time.
    if (!client->lastReplyRight()) {
        std::fprintf(stderr, "%s: the last reply does not carry what the server holds\n",
                     program.name);
        return 1;
    }
    return 0;
}

int runServe(const PeerProgram& program) {
    // Ends with the process that started it, should that one not stop it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    Pty pty;
    if (!openPty(pty, program.name)) {
        return 1;
    }
    // The terminal side stays open here, so a client that closes it leaves
    // the line up for the next one.
    std::printf("%s\n", pty.path.c_str());
    // serve may run until a signal ends it, and a piped stdout would hold the path back until
    // then.
    std::fflush(stdout);
    return program.serve(pty.master);
}

// Both sides: the server in a child on the master side, the client here.
int runPair(const PeerProgram& program, long n) {
    Pty pty;
    if (!openPty(pty, program.name)) {
        return 1;
    }
    // Empties the buffer so the child does not inherit unprinted text.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: fork: %s\n", program.name, std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pty.slave); // the line hangs up when the client closes its side
        _exit(program.serve(pty.master));
    }
    // Leaves the child with the only master descriptor, so its death hangs up the line and the
    // client's read fails.
    close(pty.master);
    int rc = runClient(program, pty.path.c_str(), n, 0);
    // runClient has destroyed its client by now, so this closes the last terminal-side descriptor;
    // while it stayed open, the server would see no hang-up and waitpid would not return.
    close(pty.slave); // after the client opened its own descriptor
    if (rc != 0) {
        kill(child, SIGTERM);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The server's status counts only after a good client run, since a failed one has just sent it
    // SIGTERM.
    if (rc == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::fprintf(stderr, "%s: the server ended badly (status %d)\n", program.name, status);
        rc = 1;
    }
    return rc;
}

long positive(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Gives -1 for anything but a whole number from 1 to kMaxExchanges: "5000" passes, while
    // "12x", "0" and an overflow do not.
    return errno == 0 && end != text && *end == '\0' && v > 0 && v <= kMaxExchanges ? v : -1;
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s serve\n"
                 "       %s client PATH N | client PATH --duration SECONDS\n"
                 "       %s pair N\n",
                 program, program, program);
    return 2;
}

} // namespace

int peerMain(const PeerProgram& program, int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "serve" && argc == 2) {
        return runServe(program);
    }
    if (command == "pair" && argc == 3 && positive(argv[2]) > 0) {
        return runPair(program, positive(argv[2]));
    }
    if (command == "client" && argc == 4 && positive(argv[3]) > 0) {
        return runClient(program, argv[2], positive(argv[3]), 0);
    }
    if (command == "client" && argc == 5 && std::strcmp(argv[3], "--duration") == 0) {
        char* end = nullptr;
        const double seconds = std::strtod(argv[4], &end);
        // "nan" fails the lower bound and "inf" the upper, so both end in the usage message.
        if (end != argv[4] && *end == '\0' && seconds > 0 && seconds <= 3600) {
            return runClient(program, argv[2], 0, seconds);
        }
    }
    return usage(program.name);
}

} // namespace talmo::bench
