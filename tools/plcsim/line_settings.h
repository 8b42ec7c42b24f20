// Serial line settings and the time a number of characters takes on the wire.
// Portable: no terminal calls here (see serial_port.h for those).
#ifndef TALMO_PLCSIM_LINE_SETTINGS_H
#define TALMO_PLCSIM_LINE_SETTINGS_H

#include <QString>

#include <cstdint>
#include <vector>

namespace talmo::sim {

enum class Parity : uint8_t { None, Even, Odd };

struct LineSettings {
    int baud = 9600;
    int dataBits = 8; // 5..8
    Parity parity = Parity::None;
    int stopBits = 1; // 1 or 2
};

// Bits one character takes on the line: a start bit, the data bits, a parity
// bit unless the parity is none, and the stop bits. 8N1: 1 + 8 + 0 + 1 = 10.
int bitsPerCharacter(const LineSettings& line);

// Microseconds that `characters` characters take at the line's rate, rounded
// up. 9600 baud 8N1: 10 bits per character, 9600 / 10 = 960 characters per
// second, 1041.7 us each; a 14-byte read request and its 12-byte reply are
// 26 characters: 26 x 10 / 9600 s = 27083.3 us -> 27084 us. 0 when the rate
// is not positive.
int64_t wireTimeMicros(int characters, const LineSettings& line);

// The baud rates a port can be set to (the POSIX and common Linux rates).
const std::vector<int>& standardBaudRates();
bool isStandardBaudRate(int baud);

// "none" / "even" / "odd" (case-insensitive); false for any other text.
bool parseParity(const QString& text, Parity* parity);
// "8N1", "7E2", ...
QString describeLine(const LineSettings& line);

} // namespace talmo::sim

#endif
