// The station lists of talmo-host scan: what a list parses to, and the short
// text that names the stations again. Bad lists are refused end to end
// (host_e2e_test.cpp), with the messages these functions make.
#include "station_list.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace talmo::tools;

namespace {

std::vector<int> run(int first, int last) {
    std::vector<int> v(static_cast<size_t>(last - first + 1));
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(StationListTest, NumbersAndRangesBecomeAscendingStationsEachOnce) {
    struct Case {
        const char* text;
        std::vector<int> stations;
    };
    const Case cases[] = {
        {"0-255", run(0, 255)},
        {"1,2,5-9", {1, 2, 5, 6, 7, 8, 9}},
        {" 9 , 1-3,2", {1, 2, 3, 9}}, // spaces around entries, overlaps once
        {"007", {7}},
        {"255-255", {255}},
        {"0", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> stations{42}; // replaced, not appended to
        QString error;
        ASSERT_TRUE(parseStationList(QLatin1String(c.text), &stations, &error))
            << error.toStdString();
        EXPECT_EQ(stations, c.stations);
    }
}

TEST(StationListTest, TextNamesRunsOfThreeOrMoreAsRanges) {
    struct Case {
        std::vector<int> stations;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{3}, "3"},
        {{1, 2}, "1,2"},
        {run(0, 7), "0-7"},
        {{1, 2, 5, 6, 7, 8, 9}, "1,2,5-9"},
        {{0, 2, 4, 5, 6, 255}, "0,2,4-6,255"},
        {run(0, 255), "0-255"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stationListText(c.stations), QLatin1String(c.text));
        // And the text parses back to the same stations.
        std::vector<int> back;
        QString error;
        if (!c.stations.empty()) {
            ASSERT_TRUE(parseStationList(stationListText(c.stations), &back, &error));
            EXPECT_EQ(back, c.stations);
        }
    }
}

} // namespace
