// Lists of PLC stations as the command lines of both tools give them:
// numbers and ranges, "0-255", "1,2,5-9".
#ifndef TALMO_TOOLS_STATION_LIST_H
#define TALMO_TOOLS_STATION_LIST_H

#include <QString>

#include <vector>

namespace talmo::tools {

// The stations a link can address.
inline constexpr int kFirstStation = 0;
inline constexpr int kLastStation = 255;

// Parses comma-separated station numbers and ranges (FIRST-LAST, both
// included) into *stations, ascending and each once. False with *error set
// (naming the entry at fault) for an empty entry, text that is no number or
// range, a station outside kFirstStation..kLastStation, or a range whose end
// is below its start.
bool parseStationList(const QString& text, std::vector<int>* stations, QString* error);

// The stations as the shortest such text: runs of three or more as ranges,
// "0-7", "1,2,5-9"; empty for none.
QString stationListText(const std::vector<int>& stations);

} // namespace talmo::tools

#endif
