// Pseudo-terminal pair for serving the simulated PLC to a host on the same
// machine. POSIX only; Windows builds leave this file out.
#ifndef TALMO_PLCSIM_PTY_H
#define TALMO_PLCSIM_PTY_H

#include <QString>

namespace talmo::sim {

struct PtyPair {
    int master = -1;   // the simulator's side, non-blocking
    int terminal = -1; // the terminal side, held open by the simulator (see openPtyPair)
    QString path;      // the terminal side's path, for the host to open
};

// Opens a pair with posix_openpt/grantpt/unlockpt/ptsname and puts both sides
// in raw mode (cfmakeraw: no echo, no line editing, no character mapping).
// The simulator keeps one descriptor of the terminal side open for as long as
// it serves, so that a host closing and reopening the path never leaves the
// master side hung up. False with *error set on failure (nothing left open).
bool openPtyPair(PtyPair* pair, QString* error);
void closePtyPair(PtyPair* pair);

// cfmakeraw on the terminal `fd`, at once; false with *error set on failure.
bool makeRaw(int fd, QString* error);

// "what: " and the text of errno, for the messages of failed system calls.
QString systemError(const char* what);

} // namespace talmo::sim

#endif
