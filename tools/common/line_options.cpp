/*
 * Turns serial line settings into text and back, and into time on the wire. The text helpers are
 * shared: parseLineText() and LineOptions::read() both go through parseParity() and
 * parseStopBits(), which match against the same names that the output side prints. LineOptions
 * holds the option definitions, and its read() takes their values from a parser that has already
 * run, so options() has to reach that parser first.
 */
#include "line_options.h"

#include <algorithm>

namespace talmo::tools {

namespace {

struct ParityRow {
    const char* name;
    char letter;
    Parity parity;
};

// clang-format off
constexpr ParityRow kParities[] = {
    {"none",  'N', Parity::None},
    {"even",  'E', Parity::Even},
    {"odd",   'O', Parity::Odd},
    {"mark",  'M', Parity::Mark},
    {"space", 'S', Parity::Space},
};
// clang-format on

const ParityRow& rowOf(Parity parity) {
    // Indexes the table by the enum's value, so the rows of kParities must stay in the order in
    // which Parity declares its values.
    return kParities[static_cast<int>(parity)];
}

// LineOptions::read() applies these bounds before it looks at the standard rates, so a rate added
// to standardBaudRates() outside them would still be refused.
constexpr int kLowestBaud = 50;
constexpr int kHighestBaud = 4000000;

// Takes the last name, the long one: for the names b and baud, messages say --baud.
QString option(const QCommandLineOption& o) {
    return QStringLiteral("--") + o.names().last();
}

} // namespace

QString SerialSettings::describe() const {
    return QStringLiteral("%1 %2").arg(baud).arg(framing());
}

QString SerialSettings::framing() const {
    return QString::number(dataBits) + QLatin1Char(rowOf(parity).letter) + stopBitsText(stopBits);
}

// Splits "7E2" by position: first character data bits, second the parity letter, all the rest stop
// bits, so "5N1.5" works too. The result is built in a local and *settings stays as it was on
// failure. Any positive rate passes here; the range of 50 to 4000000 belongs to
// LineOptions::read().
bool parseLineText(const QString& text, SerialSettings* settings) {
    const QStringList parts = text.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 2 || parts[1].size() < 3) {
        return false;
    }
    SerialSettings s;
    bool ok = false;
    s.baud = parts[0].toInt(&ok, 10);
    const QString& framing = parts[1];
    // digitValue() gives -1 for a character that is no digit, which the lower bound of 5 then
    // rejects.
    s.dataBits = framing.at(0).digitValue();
    if (!ok || s.baud <= 0 || s.dataBits < 5 || s.dataBits > 8 ||
        !parseParity(framing.mid(1, 1), &s.parity) || !parseStopBits(framing.mid(2), &s.stopBits)) {
        return false;
    }
    *settings = s;
    return true;
}

// Compares field by field, so a field added to SerialSettings has to be added here as well.
bool operator==(const SerialSettings& a, const SerialSettings& b) {
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits;
}

QString parityName(Parity parity) {
    return QLatin1String(rowOf(parity).name);
}

QString stopBitsText(StopBits stopBits) {
    switch (stopBits) {
    case StopBits::OneAndHalf:
        return QStringLiteral("1.5");
    case StopBits::Two:
        return QStringLiteral("2");
    case StopBits::One:
        break;
    }
    return QStringLiteral("1");
}

// 5N1.5 gives 2 x (1 + 5 + 0) + 3 = 15 half bits, and 8E2 gives 2 x (1 + 8 + 1) + 4 = 24. Half
// bits keep the sum a whole number.
int halfBitsPerCharacter(const SerialSettings& s) {
    const int stopHalfBits =
        s.stopBits == StopBits::One ? 2 : (s.stopBits == StopBits::Two ? 4 : 3);
    return 2 * (1 + s.dataBits + (s.parity == Parity::None ? 0 : 1)) + stopHalfBits;
}

long long wireTimeUs(const SerialSettings& s, long long characters) {
    if (s.baud <= 0 || characters <= 0) {
        return 0;
    }
    // characters x half bits / 2 / baud seconds, in microseconds, rounded up.
    const long long numerator = characters * halfBitsPerCharacter(s) * 1000000LL;
    const long long denominator = 2LL * s.baud;
    // Adding denominator - 1 rounds up without floating point. One character of 8N1 at 115200:
    // 20000000 / 230400 = 86.8, which becomes 87.
    return (numerator + denominator - 1) / denominator;
}

// Entry n holds the time of n characters, entry 0 being 0. The settings are copied, so the table
// and the times us() works out for longer lengths keep agreeing if the caller changes its own.
WireTimes::WireTimes(const SerialSettings& s) : serial_(s), table_(kTabled) {
    for (int n = 0; n < kTabled; ++n) {
        table_[static_cast<size_t>(n)] = wireTimeUs(s, n);
    }
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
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

// The whole name or the single letter must match: "E" and "Even" pass, "ev" does not. *parity is
// written only on a match.
bool parseParity(const QString& text, Parity* parity) {
    const QString t = text.trimmed().toLower();
    for (const ParityRow& row : kParities) {
        if (t == QLatin1String(row.name) || t == QString(QLatin1Char(row.letter)).toLower()) {
            *parity = row.parity;
            return true;
        }
    }
    return false;
}

// Compares with what stopBitsText() prints, so "1.0" is refused although it means the same number.
bool parseStopBits(const QString& text, StopBits* stopBits) {
    const QString t = text.trimmed();
    for (const StopBits s : {StopBits::One, StopBits::OneAndHalf, StopBits::Two}) {
        if (t == stopBitsText(s)) {
            *stopBits = s;
            return true;
        }
    }
    return false;
}

QString ioBackendName(IoBackend io) {
    return io == IoBackend::Posix ? QStringLiteral("posix") : QStringLiteral("qt");
}

bool ioBackendAvailable(IoBackend io) {
#if defined(TALMO_TOOLS_HAVE_POSIX_IO)
    Q_UNUSED(io);
    return true;
#else
    return io == IoBackend::Qt;
#endif
}

IoBackend defaultIoBackend() {
    return ioBackendAvailable(IoBackend::Posix) ? IoBackend::Posix : IoBackend::Qt;
}

// The defaults are texts that read() parses like typed values, so each must be one that its own
// checks accept. The help and default of --io depend on the back ends in this build.
LineOptions::LineOptions(BaudRates rates)
    : rates_(rates),
      baud_(QStringList{QStringLiteral("b"), QStringLiteral("baud")},
            rates == BaudRates::Standard
                ? QStringLiteral("Baud rate, a standard one from 50 to 4000000 (default 9600).")
                : QStringLiteral("Baud rate, 50 to 4000000 (default 9600)."),
            QStringLiteral("rate"), QStringLiteral("9600")),
      dataBits_(QStringLiteral("data-bits"), QStringLiteral("Data bits, 5 to 8 (default 8)."),
                QStringLiteral("n"), QStringLiteral("8")),
      parity_(QStringLiteral("parity"),
              QStringLiteral("none, even, odd, mark or space (default none)."),
              QStringLiteral("parity"), QStringLiteral("none")),
      stopBits_(QStringLiteral("stop-bits"),
                QStringLiteral("1, 1.5 (with 5 data bits only) or 2 (default 1)."),
                QStringLiteral("n"), QStringLiteral("1")),
      io_(QStringLiteral("io"),
          ioBackendAvailable(IoBackend::Posix)
              ? QStringLiteral("How the port's bytes move: posix (write, poll and read on its "
                               "descriptor; default) or qt (QtSerialPort's own I/O).")
              : QStringLiteral("How the port's bytes move: qt (QtSerialPort's own I/O; the "
                               "only one on this system)."),
          QStringLiteral("io"), ioBackendName(defaultIoBackend())) {}

QList<QCommandLineOption> LineOptions::options() const {
    return {baud_, dataBits_, parity_, stopBits_, io_};
}

// Checks the options in a fixed order and stops at the first bad one. Values gather in locals and
// are handed over together at the end, so a failure leaves *settings and *io untouched.
bool LineOptions::read(const QCommandLineParser& parser, SerialSettings* settings, IoBackend* io,
                       QString* error) const {
    SerialSettings s;
    bool ok = false;
    const QString baud = parser.value(baud_);
    s.baud = baud.trimmed().toInt(&ok, 10);
    // ok is false for text that is no whole number, and also for one too large for an int.
    if (!ok || s.baud < kLowestBaud || s.baud > kHighestBaud ||
        (rates_ == BaudRates::Standard && !isStandardBaudRate(s.baud))) {
        *error = QStringLiteral("bad baud rate '%1' for %2 (%3)")
                     .arg(baud, option(baud_),
                          rates_ == BaudRates::Standard
                              ? QStringLiteral("one of 50 ... 4000000, e.g. 9600, 19200, 115200")
                              : QStringLiteral("50 to 4000000"));
        return false;
    }
    const QString dataBits = parser.value(dataBits_);
    s.dataBits = dataBits.trimmed().toInt(&ok, 10);
    if (!ok || s.dataBits < 5 || s.dataBits > 8) {
        *error =
            QStringLiteral("bad data bits '%1' for %2 (5 to 8)").arg(dataBits, option(dataBits_));
        return false;
    }
    if (!parseParity(parser.value(parity_), &s.parity)) {
        *error = QStringLiteral("bad parity '%1' for %2 (none, even, odd, mark or space)")
                     .arg(parser.value(parity_), option(parity_));
        return false;
    }
    if (!parseStopBits(parser.value(stopBits_), &s.stopBits)) {
        *error = QStringLiteral("bad stop bits '%1' for %2 (1, 1.5 or 2)")
                     .arg(parser.value(stopBits_), option(stopBits_));
        return false;
    }
    // Needs both values parsed, so it comes after their own checks: 5 data bits with 1.5 passes, 8
    // with 1.5 is refused.
    if (s.stopBits == StopBits::OneAndHalf && s.dataBits != 5) {
        *error = QStringLiteral("1.5 stop bits go only with 5 data bits");
        return false;
    }
    const QString ioText = parser.value(io_).trimmed().toLower();
    IoBackend chosen = IoBackend::Qt;
    if (ioText == ioBackendName(IoBackend::Posix)) {
        chosen = IoBackend::Posix;
    } else if (ioText != ioBackendName(IoBackend::Qt)) {
        *error = QStringLiteral("bad %1 '%2' (posix or qt)").arg(option(io_), parser.value(io_));
        return false;
    }
    // A known name can still lack its back end: posix gets this message where the build has only
    // qt, while a misspelt name was refused above.
    if (!ioBackendAvailable(chosen)) {
        *error = QStringLiteral("%1 %2 is not available on this system (qt only)")
                     .arg(option(io_), ioText);
        return false;
    }
    *settings = s;
    *io = chosen;
    return true;
}

} // namespace talmo::tools
