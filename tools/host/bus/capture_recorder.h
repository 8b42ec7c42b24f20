// --capture FILE.pcapng: the link of a command as it happens, in a pcapng
// file in the tools' common form (link_capture.h): every request and every
// reply or its absence, with the outcome the driver gave it, and in the
// section header the command's items and the driver's settings, so that a
// replay needs nothing else.
#ifndef TALMO_HOST_CAPTURE_RECORDER_H
#define TALMO_HOST_CAPTURE_RECORDER_H

#include "comm_loop.h"
#include "cycle_log.h"
#include "link_capture.h"

#include <functional>
#include <memory>

namespace talmo::host {

// Opens the capture `path` with `header` and follows `loop` with it (before
// the loop starts): the state of the file, or null with *error set when it
// cannot be made. A failed write stops the capture for good, told once
// through `note` (on the loop's thread).
std::shared_ptr<FileState> attachCapture(CommLoop& loop, const QString& path,
                                         const capture::CaptureHeader& header,
                                         std::function<void(const QString&)> note, QString* error);

} // namespace talmo::host

#endif
