// The watch table's layout for a terminal of a given size, byte for byte:
// the label column, values wrapped over rows, the height filled exactly or
// cut with "+N more", header and status lines cut at a word, the highlight
// of changed values only with colour on, and sizes too small for a table.
#include "table_fit.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

using namespace talmo::host;

namespace {

// Values are split at spaces with empty parts skipped, so an empty string gives a row with a label
// and no values, as the M0 row needs. The flags in changed go with the values by position, and the
// list may be shorter: one case gives four flags for five values and expects the fifth, 500, to
// stay plain.
TableRow row(const char* label, const QString& values, QVector<bool> changed = {}) {
    return TableRow{QLatin1String(label), values.split(QLatin1Char(' '), Qt::SkipEmptyParts),
                    std::move(changed)};
}

// Decodes each text as UTF-8. The highlight codes in the expected lines are plain ASCII bytes, so
// they pass through unchanged.
QStringList lines(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts) {
        out << QString::fromUtf8(t);
    }
    return out;
}

// Fields are parted by two spaces, words within a field by one. In a terminal 31 columns wide 30
// are usable; the first two fields take 13 + 2 + 7 = 22, and "retried 0" would end at column 33,
// so the cut must fall after "good 10".
const QString kStatus =
    QStringLiteral("12.5 frames/s  good 10  retried 0  abandoned 0  last status 1");

// One layout to draw and the full output wanted for it. It is a plain aggregate, so the cases
// below fill it in the order of its fields.
struct FitCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite.
    // GoogleTest therefore needs it unique and made of letters, digits and underscores.
    const char* name;
    TableFrame frame;
    // An empty list and a list holding one empty line are different results: a height of 1 wants
    // no line at all, a width of 1 wants one line without characters.
    QStringList expected;
};

// GoogleTest finds this overload by argument type when it prints a parameter. Without it a failure
// would show the raw bytes of the struct instead of the case's name.
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state of its own; it exists so that TEST_P can hand each FitCase to the test body.
class TableFitTest : public ::testing::TestWithParam<FitCase> {};

// The full comparison comes first and does not stop the test, so a wrong layout is also measured
// against the general size limits below.
TEST_P(TableFitTest, DrawsExactlyTheseLines) {
    const FitCase& c = GetParam();
    const QStringList got = fitTable(c.frame);
    EXPECT_EQ(got, c.expected);
    // Whatever the case: nothing reaches the last column, nothing below the
    // last row but one.
    EXPECT_LE(got.size(), std::max(c.frame.height - 1, 0));
    // Takes a copy of each line, because the next step removes the highlight codes from it.
    for (QString line : got) {
        // The codes move no cursor and fill no column, so they must go before the length is
        // measured. A row of 17 visible characters is longer than 20 as a string once a value in
        // it is highlighted.
        line.remove(QLatin1String(kHighlightOn)).remove(QLatin1String(kHighlightOff));
        // Strictly less keeps the last column free: a width of 21 allows 20 characters, and a
        // width of 1 allows only an empty line.
        EXPECT_LT(line.size(), c.frame.width) << line.toStdString();
    }
}

// Header "talmo-host watch", one blank line around the rows, status lines.
TableFrame frame(QVector<TableRow> rows, int width, int height, bool colour = false) {
    // Header and status take two lines each, one of them blank. With three one-line rows that
    // makes 7 lines, which height 8 just holds. Height 7 costs the blank status line, height 6 the
    // blank header line as well.
    return TableFrame{{QStringLiteral("talmo-host watch"), QString()},
                      std::move(rows),
                      {QString(), QStringLiteral("good 10")},
                      width,
                      height,
                      colour};
}

// The same without blank lines.
TableFrame plain(QVector<TableRow> rows, int width, int height) {
    // With no blank line to give up, a lack of height goes straight to the rows. Height 5 leaves 4
    // lines, 2 of them for rows: one item and the "+2 more" line that stands for the others.
    return TableFrame{{QStringLiteral("talmo-host watch")},
                      std::move(rows),
                      {QStringLiteral("good 10")},
                      width,
                      height,
                      false};
}

// One short value each, so at width 40 an item is one line and the cases can count lines as items.
// The labels have two characters, yet the values start at column 7: the label column is padded to
// four and followed by two spaces.
const QVector<TableRow> kThreeItems{row("D0", QStringLiteral("1")), row("D1", QStringLiteral("2")),
                                    row("D2", QStringLiteral("3"))};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TableFitTest,
    ::testing::Values(
        FitCase{"labels_padded_to_the_longest",
                frame({row("D0", QStringLiteral("5")), row("32CV200:2", QStringLiteral("70000 7")),
                       row("M0", QString())}, 40, 24),
                lines({"talmo-host watch", "",
                       "D0         5",
                       "32CV200:2  70000 7",
                       "M0",
                       "", "good 10"})},
        FitCase{"values_wrap_over_several_rows_under_the_first",
                // 21 columns: 20 usable, label 4 + 2, values 14.
                frame({row("D0:9", QStringLiteral("100 200 300 400 500 600 700 800 900")),
                       row("D9", QStringLiteral("1"))}, 21, 24),
                lines({"talmo-host watch", "",
                       "D0:9  100 200 300",
                       "      400 500 600",
                       "      700 800 900",
                       "D9    1",
                       "", "good 10"})},
        FitCase{"a_value_filling_the_value_column_exactly_stays_on_its_row",
                frame({row("D0", QStringLiteral("12345678901234 5"))}, 21, 24),
                lines({"talmo-host watch", "",
                       "D0    12345678901234",
                       "      5",
                       "", "good 10"})},
        FitCase{"a_value_wider_than_the_value_column_is_cut",
                frame({row("D0", QStringLiteral("1 123456789012345678"))}, 21, 24),
                lines({"talmo-host watch", "",
                       "D0    1",
                       "      12345678901234",
                       "", "good 10"})},
        FitCase{"a_label_longer_than_half_the_line_is_cut",
                frame({row("2:D100:4@s16_and_more", QStringLiteral("1 2"))}, 21, 24),
                lines({"talmo-host watch", "",
                       "2:D100:4@s  1 2",
                       "", "good 10"})},
        FitCase{"exactly_filling_the_height_leaves_no_more_line",
                // 2 header + 3 rows + 2 status = 7 lines = height - 1.
                frame(kThreeItems, 40, 8),
                lines({"talmo-host watch", "", "D0    1", "D1    2", "D2    3", "", "good 10"})},
        FitCase{"one_line_short_gives_up_the_status_blank_line",
                frame(kThreeItems, 40, 7),
                lines({"talmo-host watch", "", "D0    1", "D1    2", "D2    3", "good 10"})},
        FitCase{"one_line_too_many_shows_plus_n_more",
                // No blank lines; room for 2 row lines: one item and "+2 more".
                plain(kThreeItems, 40, 5),
                lines({"talmo-host watch", "D0    1", "+2 more", "good 10"})},
        FitCase{"an_item_that_fits_only_in_part_is_left_out_whole",
                plain({row("D0", QStringLiteral("1")),
                       row("D1:9", QStringLiteral("100 200 300 400 500 600")),
                       row("D2", QStringLiteral("3"))}, 21, 6),
                lines({"talmo-host watch", "D0    1", "+2 more", "good 10"})},
        FitCase{"short_height_drops_blank_lines_first",
                // Room for 3 row lines once the two blank lines have gone.
                frame(kThreeItems, 40, 6),
                lines({"talmo-host watch", "D0    1", "D1    2", "D2    3", "good 10"})},
        FitCase{"shorter_still_keeps_the_title_the_first_status_line_and_more",
                TableFrame{{QStringLiteral("talmo-host watch"), QStringLiteral("3 items")},
                           kThreeItems,
                           {QStringLiteral("good 10"), QStringLiteral("late replies 0")},
                           40, 4, false},
                lines({"talmo-host watch", "+3 more", "good 10"})},
        FitCase{"too_short_for_title_status_and_one_row",
                frame(kThreeItems, 40, 3), lines({"terminal too small"})},
        FitCase{"a_height_of_one_line_draws_nothing", frame(kThreeItems, 40, 1), QStringList()},
        FitCase{"too_narrow_for_a_table",
                frame(kThreeItems, 20, 24), lines({"terminal too small"})},
        FitCase{"too_narrow_even_for_the_message_shows_what_fits_at_a_word",
                frame(kThreeItems, 12, 24), lines({"terminal"})},
        FitCase{"no_columns_at_all", frame(kThreeItems, 1, 24), lines({""})},
        FitCase{"status_cut_between_two_fields",
                TableFrame{{}, {}, {kStatus}, 31, 24, false},
                lines({"12.5 frames/s  good 10"})},
        FitCase{"status_without_fields_cut_at_a_space",
                TableFrame{{}, {}, {QStringLiteral("the port is gone (no such file)")}, 21, 24,
                           false},
                lines({"the port is gone (no"})},
        FitCase{"one_long_word_cut_within_it",
                TableFrame{{}, {}, {QStringLiteral("abcdefghijklmnopqrstuvwxyz")}, 21, 24, false},
                lines({"abcdefghijklmnopqrst"})},
        FitCase{"changed_values_highlighted_with_colour_on_and_counted_without_the_codes",
                frame({row("D0:9", QStringLiteral("100 200 300 400 500"),
                           {false, false, true, true})}, 21, 24, true),
                lines({"talmo-host watch", "",
                       "D0:9  100 200 \x1b[7m300\x1b[27m",
                       "      \x1b[7m400\x1b[27m 500",
                       "", "good 10"})},
        FitCase{"changed_values_plain_with_colour_off",
                frame({row("D0:9", QStringLiteral("100 200 300 400 500"),
                           {false, false, true, true})}, 21, 24, false),
                lines({"talmo-host watch", "",
                       "D0:9  100 200 300",
                       "      400 500",
                       "", "good 10"})}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(CutAtWordTest, KeepsLinesThatFitAndNeverEndsInASpace) {
    // A limit equal to the length is still a fit, so the text must come back whole, double spaces
    // included.
    EXPECT_EQ(cutAtWord(kStatus, static_cast<int>(kStatus.size())), kStatus);
    // The first 9 characters end in both spaces between the fields, and both have to go, not just
    // one.
    EXPECT_EQ(cutAtWord(QStringLiteral("good 10  retried 0"), 9), QStringLiteral("good 10"));
    // Here the limit falls right behind a single space: 8 characters are "good 10 ", and the
    // result is one shorter than allowed.
    EXPECT_EQ(cutAtWord(QStringLiteral("good 10 retried"), 8), QStringLiteral("good 10"));
    // A limit of zero leaves nothing of the word. QString compares null and empty as equal, so
    // either result passes.
    EXPECT_EQ(cutAtWord(QStringLiteral("good"), 0), QString());
}

} // namespace
