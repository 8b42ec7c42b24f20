// A simulated PLC: the device memory of one or more stations and the answers
// to the link's four commands. No I/O; the serving loop and the CLI build on
// it, and so do the driver's tests.
#ifndef TALMO_PLCSIM_PLC_MODEL_H
#define TALMO_PLCSIM_PLC_MODEL_H

#include <QByteArray>

#include <cstdint>
#include <map>
#include <vector>

namespace talmo::sim {

// Byte address space of one station: bit devices as bytes of eight bits,
// words low byte first, 32-bit counters least significant byte first.
constexpr int kMemoryBytes = 0x1C00 + 2 * 9000; // up to the end of "D"

class PlcModel {
public:
    // Serves the given stations (each with its own zeroed memory).
    explicit PlcModel(std::vector<int> stations = {1});

    // The complete reply to one complete request; empty when the PLC stays
    // silent (station not served, request it cannot parse).
    QByteArray handleRequest(const QByteArray& request);

    bool servesStation(int station) const;

    // Memory access by byte address, for tests and tools. Out-of-range
    // addresses read 0 and are not written.
    uint8_t byteAt(int station, int byteAddress) const;
    void setByte(int station, int byteAddress, uint8_t value);
    uint16_t wordAt(int station, int byteAddress) const; // low byte first
    void setWord(int station, int byteAddress, uint16_t value);
    uint32_t dwordAt(int station, int byteAddress) const; // least significant first
    void setDword(int station, int byteAddress, uint32_t value);
    bool bitAt(int station, int bitAddress) const;
    void setBit(int station, int bitAddress, bool on);

private:
    std::map<int, std::vector<uint8_t>> memory_;
};

} // namespace talmo::sim

#endif
