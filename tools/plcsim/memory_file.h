// Initial PLC memory from a text file.
//
// One assignment per line, `[station:]DEVICEaddress=value`, for example
//
//     # counters and set points
//     D100=1234
//     M5=1
//     X17=1            X and Y addresses are octal, as on the panel
//     SD9000=0x00FF
//     32CV200=70000
//     2:D0=-1          only station 2 (without a prefix: every served station)
//
// Devices and addresses as written on the panel: X, Y 0-777 (octal); M
// 0-8999; SM 9000-9255; S 0-999; T, C 0-255; D 0-8999; SD 9000-9255; TV
// 0-255; CV 0-199; 32CV 200-255. Device names are case-sensitive. Values are
// decimal (a leading minus allowed) or hexadecimal with 0x: bits 0 or 1,
// words -32768..65535, 32CV -2147483648..4294967295. Blank lines and
// everything from '#' on are ignored; spaces around the parts are allowed,
// within them not. A line holding a NUL byte is bad, even in a comment. A
// file with any bad line changes nothing.
#ifndef TALMO_PLCSIM_MEMORY_FILE_H
#define TALMO_PLCSIM_MEMORY_FILE_H

#include "plc_model.h"

#include <QString>

namespace talmo::sim {

// Applies the assignments of `text`. On a bad line returns false, changes
// nothing and sets *error to "line N: what is wrong"; *unserved (when
// given) tells a line for a station the model does not serve from the
// other bad lines.
bool loadMemoryText(PlcModel& model, const QString& text, QString* error, bool* unserved = nullptr);
// Reads the file (a regular file of at most 16 MiB) and applies it; errors
// read "PATH:N: what is wrong" or name the file that cannot be read.
bool loadMemoryFile(PlcModel& model, const QString& path, QString* error, bool* unserved = nullptr);

// Parses a device address as written ("D100", "X17", "SM9010", "32CV201")
// into the device and the driver's element number; false with *error set.
bool parseDeviceAddress(const QString& text, const DeviceInfo** device, int* number,
                        QString* error);

} // namespace talmo::sim

#endif
