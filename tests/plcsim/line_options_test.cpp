// The line options both tools share: bits per character and wire time,
// worked out by hand; the texts of the settings; and the command line
// options with their defaults and messages, for both sets of baud rates.
#include "line_options.h"

#include <gtest/gtest.h>

using namespace talmo::tools;

namespace {

// Checks the serial line options from two sides: the helpers that turn settings into half bits,
// microseconds and text or read parity and stop bits from text, and the command line path. That
// path runs through parseLine(), which builds the options for one set of baud rates, lets Qt split
// the arguments and has read() check them and fill the settings and the back end. The larger tests
// are tables walked by one loop, so a new case is one more row. Nothing is kept between tests:
// settings, back end and error text are locals filled through pointers.
TEST(LineOptions, WireTimeOfCharacters) {
    struct Row {
        SerialSettings line;
        int characters;
        // Counted in half bits so that 1.5 stop bits stay a whole number: 300 5M1.5 is 2 + 10 + 2
        // + 3 = 17, and 8N1 is 2 + 16 + 0 + 2 = 20.
        int halfBits;
        // Rounded up to a whole microsecond, so the result is not shorter than the real time:
        // 27083.3 gives 27084, while an exact 13750 stays as it is.
        long long micros;
    };
    // clang-format off
    const Row rows[] = {
        // 9600 8N1: 10 bits, 960 char/s; 26 chars = 260 bits = 27083.3 us.
        {{9600, 8, Parity::None, StopBits::One}, 26, 20, 27084},
        // One character at 9600 8N1: 1041.67 us.
        {{9600, 8, Parity::None, StopBits::One}, 1, 20, 1042},
        // 19200 8E1: 11 bits, 1745.45 char/s; 24 chars = 264 bits = 13750 us.
        {{19200, 8, Parity::Even, StopBits::One}, 24, 22, 13750},
        // 1200 7O2: 1 + 7 + 1 + 2 = 11 bits; 10 chars = 110 bits = 91666.7 us.
        {{1200, 7, Parity::Odd, StopBits::Two}, 10, 22, 91667},
        // 115200 8N1: 10 bits; 536 chars (longest write + ack) = 5360 bits = 46527.8 us.
        {{115200, 8, Parity::None, StopBits::One}, 536, 20, 46528},
        // 300 5M1.5: 1 + 5 + 1 + 1.5 = 8.5 bits; 10 chars = 85 bits = 283333.3 us.
        {{300, 5, Parity::Mark, StopBits::OneAndHalf}, 10, 17, 283334},
        {{0, 8, Parity::None, StopBits::One}, 26, 20, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The size of a character does not depend on the rate, so the row with baud 0 still
        // expects 20 half bits.
        EXPECT_EQ(halfBitsPerCharacter(row.line), row.halfBits)
            << row.line.describe().toStdString();
        // The time is characters * halfBits * 1000000 / (2 * baud): 10 * 17 * 1000000 / 600 =
        // 283333.3, so 283334. A rate of 0 must give 0 instead of a division by zero.
        EXPECT_EQ(wireTimeUs(row.line, row.characters), row.micros)
            << row.line.describe().toStdString();
    }
}

TEST(LineOptions, TextsOfTheSettings) {
    struct Row {
        SerialSettings line;
        const char* describe;
    };
    // clang-format off
    const Row rows[] = {
        {{9600, 8, Parity::None, StopBits::One},          "9600 8N1"},
        {{19200, 7, Parity::Even, StopBits::Two},         "19200 7E2"},
        {{1200, 8, Parity::Odd, StopBits::One},           "1200 8O1"},
        {{300, 5, Parity::Space, StopBits::OneAndHalf},   "300 5S1.5"},
        {{115200, 6, Parity::Mark, StopBits::One},        "115200 6M1"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The parity shows as the capital first letter of its name, between the data bits and the
        // stop bits.
        EXPECT_EQ(row.line.describe().toStdString(), row.describe);
    }
    EXPECT_EQ(parityName(Parity::Mark).toStdString(), "mark");
    EXPECT_EQ(stopBitsText(StopBits::OneAndHalf).toStdString(), "1.5");
    EXPECT_TRUE(isStandardBaudRate(9600));
    EXPECT_TRUE(isStandardBaudRate(4000000));
    // Lies between the lowest and highest rates but is not on the list, so a mere range check
    // would not pass here.
    EXPECT_FALSE(isStandardBaudRate(9601));
    EXPECT_FALSE(isStandardBaudRate(0));
}

// Case and surrounding blanks do not matter, and one letter is enough for a parity. Stop bits take
// a decimal point only, so "1,5" is refused.
TEST(LineOptions, ParityAndStopBitsByNameOrLetter) {
    struct Row {
        const char* text;
        bool parity; // a parity text; else stop bits
        bool taken;
        int value; // the Parity or StopBits taken
    };
    // clang-format off
    const Row rows[] = {
        {"none", true, true, static_cast<int>(Parity::None)},
        {"Even", true, true, static_cast<int>(Parity::Even)},
        {"o",    true, true, static_cast<int>(Parity::Odd)},
        {"MARK", true, true, static_cast<int>(Parity::Mark)},
        {" s ",  true, true, static_cast<int>(Parity::Space)},
        {"x",    true, false, 0},
        {"",     true, false, 0},
        {"1",    false, true, static_cast<int>(StopBits::One)},
        {"1.5",  false, true, static_cast<int>(StopBits::OneAndHalf)},
        {"2",    false, true, static_cast<int>(StopBits::Two)},
        {"3",    false, false, 0},
        {"1,5",  false, false, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        Parity parity = Parity::None;
        StopBits stopBits = StopBits::One;
        const QString text = QLatin1String(row.text);
        // Only the variable of the parser that ran can change, which is why the comparison below
        // picks by row.parity again.
        const bool taken = row.parity ? parseParity(text, &parity) : parseStopBits(text, &stopBits);
        EXPECT_EQ(taken, row.taken) << row.text;
        // The value of a refused row is a filler and is not compared.
        if (taken) {
            EXPECT_EQ(row.parity ? static_cast<int>(parity) : static_cast<int>(stopBits), row.value)
                << row.text;
        }
    }
}

// Parses `arguments` with the line options alone.
bool parseLine(BaudRates rates, const QStringList& arguments, SerialSettings* settings,
               IoBackend* io, QString* error) {
    const LineOptions line(rates);
    QCommandLineParser parser;
    parser.addOptions(line.options());
    // Qt takes the first entry as the program name and skips it, hence "tool". parse() reports a
    // failure to the caller, where process() would end the test program.
    if (!parser.parse(QStringList{QStringLiteral("tool")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Reached only with arguments Qt could split; whether their values make sense is decided here.
    return line.read(parser, settings, io, error);
}

TEST(LineOptions, DefaultsAreNineThousandSixHundredEightNOne) {
    // Each starting value differs from its default, so a field that read() left alone when its
    // option is absent would show up below.
    SerialSettings settings{1200, 7, Parity::Odd, StopBits::Two};
    IoBackend io = IoBackend::Qt;
    QString error;
    ASSERT_TRUE(parseLine(BaudRates::Standard, {}, &settings, &io, &error)) << error.toStdString();
    // Ties the defaults of the options to those of a default-constructed SerialSettings; the two
    // must change together.
    EXPECT_EQ(settings, SerialSettings{});
    EXPECT_EQ(settings.describe().toStdString(), "9600 8N1");
    EXPECT_EQ(io, defaultIoBackend());
}

TEST(LineOptions, ReadsEverySettingAndTheBackEnd) {
    SerialSettings settings;
    IoBackend io = IoBackend::Posix;
    QString error;
    // 1.5 stop bits are accepted here because 5 data bits are given as well; with the default of 8
    // the same value is refused.
    ASSERT_TRUE(
        parseLine(BaudRates::Standard,
                  {QStringLiteral("--baud"), QStringLiteral("300"), QStringLiteral("--data-bits"),
                   QStringLiteral("5"), QStringLiteral("--parity"), QStringLiteral("space"),
                   QStringLiteral("--stop-bits"), QStringLiteral("1.5"), QStringLiteral("--io"),
                   QStringLiteral("qt")},
                  &settings, &io, &error))
        << error.toStdString();
    EXPECT_EQ(settings.describe().toStdString(), "300 5S1.5");
    // The back end started as Posix, so Qt can only come from the option.
    EXPECT_EQ(io, IoBackend::Qt);
}

TEST(LineOptions, RefusesBadValuesNamingTheSetting) {
    struct Row {
        BaudRates rates;
        QStringList arguments;
        // Only a part of the message, so a row may stop early, as the one that leaves out the rest
        // of the list of standard rates.
        const char* message;
    };
    const BaudRates any = BaudRates::Any;
    // The set changes the verdict as well as the wording: 12345 is inside 50 to 4000000 but is no
    // standard rate. An empty value is refused too and does not fall back to the default.
    const BaudRates standard = BaudRates::Standard;
    // clang-format off
    const Row rows[] = {
        {any,      {QStringLiteral("--baud"), QStringLiteral("96OO")},      "bad baud rate '96OO' for --baud (50 to 4000000)"},
        {any,      {QStringLiteral("--baud"), QStringLiteral("49")},        "bad baud rate '49' for --baud (50 to 4000000)"},
        {any,      {QStringLiteral("--baud"), QStringLiteral("4000001")},   "bad baud rate '4000001'"},
        {standard, {QStringLiteral("--baud"), QStringLiteral("12345")},     "bad baud rate '12345' for --baud (one of 50 ... 4000000"},
        {standard, {QStringLiteral("--baud"), QStringLiteral("")},          "bad baud rate '' for --baud"},
        {any,      {QStringLiteral("--data-bits"), QStringLiteral("9")},    "bad data bits '9' for --data-bits (5 to 8)"},
        {standard, {QStringLiteral("--data-bits"), QStringLiteral("4")},    "bad data bits '4'"},
        {any,      {QStringLiteral("--parity"), QStringLiteral("purple")},  "bad parity 'purple' for --parity (none, even, odd, mark or space)"},
        {standard, {QStringLiteral("--stop-bits"), QStringLiteral("3")},    "bad stop bits '3' for --stop-bits (1, 1.5 or 2)"},
        {any,      {QStringLiteral("--stop-bits"), QStringLiteral("1.5")},  "1.5 stop bits go only with 5 data bits"},
        {standard, {QStringLiteral("--io"), QStringLiteral("serial")},      "bad --io 'serial' (posix or qt)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SerialSettings settings;
        IoBackend io = IoBackend::Posix;
        QString error;
        const std::string what = row.arguments.join(QLatin1Char(' ')).toStdString();
        // The options are known and have values, so Qt's parser accepts them and the refusal comes
        // from read().
        EXPECT_FALSE(parseLine(row.rates, row.arguments, &settings, &io, &error)) << what;
        EXPECT_TRUE(error.contains(QLatin1String(row.message)))
            << what << ": " << error.toStdString();
    }
}

// The counterpart of the 12345 row above: the same argument, with only the set of rates changed.
TEST(LineOptions, AnyRateTakesWhatTheStandardSetRefuses) {
    SerialSettings settings;
    IoBackend io = IoBackend::Posix;
    QString error;
    EXPECT_TRUE(parseLine(BaudRates::Any, {QStringLiteral("--baud"), QStringLiteral("12345")},
                          &settings, &io, &error))
        << error.toStdString();
    EXPECT_EQ(settings.baud, 12345);
}

} // namespace
