// The memory file: what good lines store, and that a bad line is named by
// its number and changes nothing.
#include "memory_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string_view>

using namespace talmo::sim;
using namespace std::string_view_literals;

namespace {

// Loads memory texts into a model and reads the bytes back, to pin both the address arithmetic and
// the syntax. Text goes through loadMemoryText() and a file through loadMemoryFile(); both report
// failure by returning false and filling the error text. Loading is all or nothing: one bad line
// leaves the good lines before it without effect. Expected addresses are written as numbers, so a
// change to the device tables shows up here.
TEST(MemoryFile, GoodLinesLandAtTheirBytes) {
    PlcModel model({1, 2});
    QString error;
    const QString text = QStringLiteral("# set points\n"
                                        "D100=1234\n"
                                        "  M5 = 1   # a comment\n"
                                        "\n"
                                        "X17=1\n"
                                        "Y777=1\n"
                                        "SM9010=1\n"
                                        "SD9255=0xABCD\n"
                                        "TV0=-1\n"
                                        "CV199=65535\n"
                                        "32CV200=70000\n"
                                        "32CV255=-2\n"
                                        "2:D0=7\r\n");
    ASSERT_TRUE(loadMemoryText(model, text, &error)) << error.toStdString();
    // A line without a station prefix is stored in every station the model serves, so both must
    // hold the same bytes.
    for (int station : {1, 2}) {
        // D starts at 0x1C00 with two bytes per register: 0x1C00 + 2 * 100 = 0x1CC8, low byte
        // first.
        EXPECT_EQ(model.byteAt(station, 0x1CC8), 0xD2); // 1234 = 0x04D2
        EXPECT_EQ(model.byteAt(station, 0x1CC9), 0x04);
        EXPECT_EQ(model.byteAt(station, 0x0080), 0x20);   // M5: bit 5 of 0x80
        // X and Y numbers are octal: 17 is 15, which is byte 1, bit 7.
        EXPECT_EQ(model.byteAt(station, 0x0001), 0x80);   // X17 octal = bit 15
        EXPECT_EQ(model.byteAt(station, 0x007F), 0x80);   // Y777 = bit 511 of Y
        // SM numbers start at 9000, so 9010 is element 10: byte 0x3E0 + 1, bit 2.
        EXPECT_EQ(model.byteAt(station, 0x03E1), 0x04);   // SM9010
        EXPECT_EQ(model.wordAt(station, 0x17FE), 0xABCD); // SD9255
        // A word takes signed and unsigned values, so -1 and 65535 end up as the same bits.
        EXPECT_EQ(model.wordAt(station, 0x1400), 0xFFFF); // TV0 = -1
        EXPECT_EQ(model.wordAt(station, 0x198E), 0xFFFF); // CV199
        EXPECT_EQ(model.dwordAt(station, 0x1A00), 70000u);
        // 32CV starts at number 200 with four bytes each: 0x1A00 + 4 * 55 = 0x1ADC, and -2 is
        // stored as two's complement.
        EXPECT_EQ(model.dwordAt(station, 0x1ADC), 0xFFFFFFFEu);
    }
    // The prefix "2:" limits the line to station 2. The line also ends in a carriage return, which
    // must not become part of the value.
    EXPECT_EQ(model.wordAt(2, 0x1C00), 7);
    EXPECT_EQ(model.wordAt(1, 0x1C00), 0);
}

TEST(MemoryFile, BadLineIsNamedAndNothingIsStored) {
    struct Row {
        // A view with a length, because two rows hold a NUL at which a plain C string would end.
        std::string_view line;
        const char* message; // part of the expected message
    };
    // Several rows sit one step past a limit: Y1000 is octal for 512 where 511 is the last, 65536
    // and -32769 just miss the range of a word, and 4294967296 is 2 to the power of 32. Device
    // names are case-sensitive, and an address is digits only, without sign or blank.
    const Row rows[] = {
        {"Q5=1", "unknown device"},
        {"d5=1", "unknown device"},
        {"X8=1", "bad X address '8'"},
        {"Y1000=1", "bad Y address"},
        {"M9000=1", "bad M address '9000' (0 to 8999)"},
        {"SM8999=1", "bad SM address"},
        {"32CV199=1", "bad 32CV address"},
        {"D=1", "bad D address ''"},
        {"D1x=1", "bad D address"},
        {"D+5=1", "bad D address '+5'"},
        {"D-5=1", "bad D address '-5'"},
        {"D 5=1", "bad D address ' 5'"},
        {"X+7=1", "bad X address '+7'"},
        {"D1\0x=1"sv, "NUL byte in the line"},
        {"D1=1 # \0"sv, "NUL byte in the line"},
        {"M5=2", "value 2 outside 0..1"},
        {"D1=65536", "outside -32768..65535"},
        {"D1=-32769", "outside"},
        {"32CV200=4294967296", "outside"},
        {"D1=", "bad value ''"},
        {"D1=12abc", "bad value"},
        {"D1", "expected DEVICEaddress=value"},
        {"3:D1=1", "station 3 is not served"},
        {"x:D1=1", "bad station"},
        {"+1:D1=1", "bad station '+1'"},
    };
    for (const Row& row : rows) {
        PlcModel model({1});
        QString error;
        // The explicit size carries the NUL over into the QString.
        const QString line =
            QString::fromLatin1(row.line.data(), static_cast<int>(row.line.size()));
        const QString text = QStringLiteral("D0=5\n# fine so far\n") + line;
        EXPECT_FALSE(loadMemoryText(model, text, &error)) << row.line;
        EXPECT_TRUE(error.startsWith(QStringLiteral("line 3: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(row.message)))
            << row.line << " -> " << error.toStdString();
        EXPECT_EQ(model.wordAt(1, 0x1C00), 0) << "the good first line was applied";
    }
}

TEST(MemoryFile, FileErrorsNameTheFileAndLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("mem.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("D1=1\nM3=1\nfoo\n");
    // Closed first so that the buffered text is on disk when the loader opens the file.
    file.close();

    PlcModel model({1});
    QString error;
    EXPECT_FALSE(loadMemoryFile(model, path, &error));
    EXPECT_EQ(error.toStdString(),
              (path + QStringLiteral(":3: expected DEVICEaddress=value, got 'foo'")).toStdString());

    EXPECT_FALSE(loadMemoryFile(model, dir.filePath(QStringLiteral("missing.txt")), &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot read memory file"))) << error.toStdString();
}

} // namespace
