// The serial line as both tools take it from their users: rate and framing
// (--baud, --data-bits, --parity, --stop-bits), how the port's bytes move
// (--io), the time characters take on the wire, and the texts of all of it.
// Parsing, defaults and messages are here once; talmo-host and talmo-plcsim
// add the same options to their command lines.
#ifndef TALMO_TOOLS_LINE_OPTIONS_H
#define TALMO_TOOLS_LINE_OPTIONS_H

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <vector>

namespace talmo::tools {

enum class Parity { None, Even, Odd, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct SerialSettings {
    int baud = 9600;
    int dataBits = 8; // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    // "9600 8N1"
    QString describe() const;
    // "8N1", "7E2", "5N1.5"
    QString framing() const;
};

// describe()'s text back ("9600 8E1"); false when it is no such text.
bool parseLineText(const QString& text, SerialSettings* settings);

bool operator==(const SerialSettings& a, const SerialSettings& b);
inline bool operator!=(const SerialSettings& a, const SerialSettings& b) {
    return !(a == b);
}

// "none", "even", "odd", "mark", "space".
QString parityName(Parity parity);
// "1", "1.5", "2".
QString stopBitsText(StopBits stopBits);

// Bits one character takes on the wire, in half bits (1.5 stop bits exist):
// start bit + data bits + parity bit + stop bits. 8N1: 2 x 10 = 20.
int halfBitsPerCharacter(const SerialSettings& s);

// Wire time of `characters` characters in microseconds, rounded up; 0 when
// the rate is not positive. 9600 8N1: 10 bits a character, so 26 characters
// are 260 / 9600 s = 27083.3 -> 27084 us.
long long wireTimeUs(const SerialSettings& s, long long characters);

// wireTimeUs for one line's settings, looked up for the lengths frames have
// (every exchange asks it several times; each answer is a 64-bit division),
// worked out for longer ones.
class WireTimes {
public:
    static constexpr int kTabled = 1024; // characters: beyond any request plus reply

    explicit WireTimes(const SerialSettings& s);
    long long us(long long characters) const {
        return characters >= 0 && characters < kTabled ? table_[static_cast<size_t>(characters)]
                                                       : wireTimeUs(serial_, characters);
    }

private:
    SerialSettings serial_;
    std::vector<long long> table_;
};

// The rates a termios port can be set to by name (the POSIX and common Linux
// rates), 50 to 4000000.
const std::vector<int>& standardBaudRates();
bool isStandardBaudRate(int baud);

// Names or letters, any case: none/n, even/e, odd/o, mark/m, space/s.
bool parseParity(const QString& text, Parity* parity);
// "1", "1.5", "2".
bool parseStopBits(const QString& text, StopBits* stopBits);

// How a port's bytes move once it is open. Posix: the port's descriptor
// with plain write, poll and read (three system calls an exchange). Qt:
// QSerialPort's own reads and writes (waitForReadyRead, read, write), which
// need no descriptor and work wherever QtSerialPort does.
enum class IoBackend { Posix, Qt };

// "posix", "qt".
QString ioBackendName(IoBackend io);
// Whether this build has the back end (the POSIX one only on POSIX systems).
bool ioBackendAvailable(IoBackend io);
// Posix where it exists, else Qt.
IoBackend defaultIoBackend();

// Which baud rates a tool takes: any whole number from 50 to 4000000, or
// only the standard ones.
enum class BaudRates { Any, Standard };

// The options --baud, --data-bits, --parity, --stop-bits and --io.
class LineOptions {
public:
    explicit LineOptions(BaudRates rates);

    // The options, in the order of the help text.
    QList<QCommandLineOption> options() const;

    // Reads the options after parser.parse(). False with *error set to the
    // first bad one, e.g. "bad parity 'x' (none, even, odd, mark or space)"
    // or "1.5 stop bits go only with 5 data bits".
    bool read(const QCommandLineParser& parser, SerialSettings* settings, IoBackend* io,
              QString* error) const;

private:
    BaudRates rates_;
    QCommandLineOption baud_;
    QCommandLineOption dataBits_;
    QCommandLineOption parity_;
    QCommandLineOption stopBits_;
    QCommandLineOption io_;
};

} // namespace talmo::tools

#endif
