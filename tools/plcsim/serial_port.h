// Opening and configuring a real serial device with termios. POSIX only.
#ifndef TALMO_PLCSIM_SERIAL_PORT_H
#define TALMO_PLCSIM_SERIAL_PORT_H

#include "line_options.h"

#include <QString>

namespace talmo::sim {

// Opens `path` non-blocking (so that a modem line never makes open wait),
// checks that it is a terminal and sets it raw with the given rate, data
// bits, parity and stop bits, receiver on, modem control lines ignored.
// Returns the descriptor, or -1 with *error set (nothing left open).
int openSerialPort(const QString& path, const tools::SerialSettings& line, QString* error);

} // namespace talmo::sim

#endif
