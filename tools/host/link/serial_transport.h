// The host's serial port: the tools' serial layer (serial_link.h), with the
// back end chosen by --io.
#ifndef TALMO_HOST_SERIAL_TRANSPORT_H
#define TALMO_HOST_SERIAL_TRANSPORT_H

#include "serial_link.h"
#include "transport.h"

namespace talmo::host {

using tools::SerialTransport;

} // namespace talmo::host

#endif
