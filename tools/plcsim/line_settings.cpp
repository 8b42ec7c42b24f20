/*
 * Works out how long characters take on a serial line from its framing and speed, and checks,
 * parses and prints line settings.
 */
#include "line_settings.h"

#include <algorithm>

namespace talmo::sim {

int bitsPerCharacter(const LineSettings& line) {
    // The leading 1 is the start bit: 8N1 takes 10 bits, 8E1 takes 11.
    return 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
}

int64_t wireTimeMicros(int characters, const LineSettings& line) {
    if (line.baud <= 0 || characters <= 0) {
        return 0;
    }
    // Needs 64 bits: at 10 bits each, 215 characters times 1000000 already exceed a 32-bit int.
    const int64_t bits = static_cast<int64_t>(characters) * bitsPerCharacter(line);
    // Rounds up, so the time is never too short: one 8N1 character at 9600 baud gives 1042, not
    // 1041.
    return (bits * 1000000 + line.baud - 1) / line.baud;
}

const std::vector<int>& standardBaudRates() {
    static const std::vector<int> rates{
        50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    return rates;
}

bool isStandardBaudRate(int baud) {
    const std::vector<int>& rates = standardBaudRates();
    return std::find(rates.begin(), rates.end(), baud) != rates.end();
}

bool parseParity(const QString& text, Parity* parity) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none")) {
        *parity = Parity::None;
    } else if (t == QLatin1String("even")) {
        *parity = Parity::Even;
    } else if (t == QLatin1String("odd")) {
        *parity = Parity::Odd;
    } else {
        // *parity keeps its old value when the text is not recognised.
        return false;
    }
    return true;
}

QString describeLine(const LineSettings& line) {
    // Gives the usual short form, such as 8N1 or 7E2.
    const char parity =
        line.parity == Parity::None ? 'N' : (line.parity == Parity::Even ? 'E' : 'O');
    return QString::number(line.dataBits) + QLatin1Char(parity) + QString::number(line.stopBits);
}

} // namespace talmo::sim
