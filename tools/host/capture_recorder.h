// --capture FILE.pcapng: the link of a command as it happens, in a pcapng
// file in the tools' common form (link_capture.h): every request and every
// reply or its absence, with the outcome the driver gave it, and in the
// section header the command's items and the driver's settings, so that a
// replay needs nothing else.
#ifndef TALMO_HOST_CAPTURE_RECORDER_H
#define TALMO_HOST_CAPTURE_RECORDER_H

#include "host_session.h"
#include "link_capture.h"

namespace talmo::host {

// The header of the session's capture: its command, items and settings.
capture::CaptureHeader captureHeaderOf(const Session& s, const QString& command);

// Opens the capture named by --capture and follows the session's loop with
// it (before the loop starts); true without doing anything when no capture
// is asked for. False with *error set when the file cannot be made.
bool attachCapture(Session& s, QString* error);

} // namespace talmo::host

#endif
