// A simulated PLC: the device memory of one or more stations and the answers
// to the link's four commands. No I/O; the serving loop and the CLI build on
// it, and so do the driver's tests.
//
// Requests and replies (all characters printable except STX, ETX, ACK, NAK;
// hexadecimal digits upper case, checksum = low 8 bits of the sum of the bytes
// from the one after STX/ACK/NAK up to ETX inclusive, as two digits):
//
//   read bytes   STX ss "51" aaaa nn ETX cc          -> ACK ss "51" "00" <2n data> ETX cc
//   write bytes  STX ss "61" aaaa nn <2n data> ETX cc -> ACK ss "61" "00" ETX cc
//   set bit      STX ss "70" bbbb ETX cc             -> ACK ss "70" "00" ETX cc
//   reset bit    STX ss "71" bbbb ETX cc             -> ACK ss "71" "00" ETX cc
//
// ss station, aaaa byte address, nn byte count, bbbb bit address (byte
// bbbb / 8, bit bbbb mod 8). A data byte is two digits, high nibble first; the
// k-th byte is the memory byte at aaaa + k. Every reply is 10 + data
// characters long: ACK, six characters (the station and command of the
// request and a two-digit error code), the data, ETX and the checksum.
//
// Silence and negative replies:
//   * no reply: the bytes are not a frame (no STX at 0, no ETX three from the
//     end, shorter than 12 bytes), the checksum is wrong or not in upper-case
//     digits, the station digits are not hexadecimal, or the station is not
//     one this model serves (on a multi-drop line another PLC may own it);
//   * a 10-byte negative reply NAK ss cc ee ETX cc (cc the command characters
//     as received, ee the error code) when the frame is sound and addressed to
//     a served station but cannot be carried out: ee "01" unknown command,
//     "02" address or count outside the memory (a count of 0 included), "03"
//     fields that are not upper-case hexadecimal digits or a frame length that
//     does not fit the command. Nothing is changed by a refused request.
#ifndef TALMO_PLCSIM_PLC_MODEL_H
#define TALMO_PLCSIM_PLC_MODEL_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace talmo::sim {

// Byte address space of one station: bit devices as bytes of eight bits,
// words low byte first, 32-bit counters least significant byte first.
constexpr int kMemoryBytes = 0x1C00 + 2 * 9000; // up to the end of "D"

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// Error codes of the reply's characters 5 and 6.
enum class ReplyCode : uint8_t {
    Ok = 0x00,
    UnknownCommand = 0x01,
    OutOfRange = 0x02,
    Malformed = 0x03,
};

// What became of one request.
enum class RequestOutcome : uint8_t {
    Answered,     // ACK reply
    Refused,      // NAK reply (see ReplyCode)
    NotFramed,    // silent: not a frame
    BadChecksum,  // silent: checksum wrong or in lower-case digits
    OtherStation, // silent: station not served here
};

// How a device stores its elements.
enum class DeviceKind : uint8_t { Bit, Word, DWord };

// One device of the memory map. `number` below is the element number the
// driver uses: the octal value of an "X"/"Y" address text, an "SM"/"SD" text
// minus 9000, a "32CV" text minus 200, otherwise the decimal text.
struct DeviceInfo {
    const char* name; // register type text, e.g. "D", "32CV"
    DeviceKind kind;  // bit, 16-bit word or 32-bit counter
    int byteBase;     // byte address of element 0
    int elements;     // number of elements
    int firstText;    // lowest address as written (9000 for "SM"/"SD", 200 for "32CV")
    bool octal;       // address text written in octal ("X", "Y")
};

// The twelve devices, in the order "X" "Y" "M" "SM" "S" "T" "C" "D" "SD" "TV"
// "CV" "32CV".
const std::vector<DeviceInfo>& devices();
// The device of a register type text (exact, case-sensitive), or null.
const DeviceInfo* findDevice(const QString& name);
// Byte address of element `number` (for bit devices: the byte holding it).
int byteAddressOf(const DeviceInfo& device, int number);
// Bit address of element `number` of a bit device (8 x byte base + number).
int bitAddressOf(const DeviceInfo& device, int number);

// Hexadecimal helpers of the simulator's own link code.
char hexDigit(int value);                                    // 0..15 -> '0'..'9', 'A'..'F'
int hexValue(char c);                                        // upper-case digit -> 0..15, else -1
void appendHex(QByteArray& out, uint32_t value, int digits); // low 4*digits bits, MSB first
uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive);

// What made a change of memory.
enum class ChangeSource : uint8_t {
    Request,  // a "61", "70" or "71" request
    LiveTick, // PlcModel::liveTick
    Direct,   // setByte, setWord, setValue, ... (tests, memory files)
};

// One byte of memory that took a new value.
struct MemoryChange {
    int64_t us;   // PlcModel::nowUs() of the operation; one stamp for all its bytes
    long request; // sequence number of the request that made it (1 = first one), else 0
    int station;
    int byteAddress;
    uint8_t before;
    uint8_t after;
    ChangeSource source;
};

class PlcModel {
public:
    // Serves the given stations (each with its own zeroed memory).
    explicit PlcModel(const std::vector<int>& stations = {1});

    // The complete reply to one complete request; empty when the PLC stays
    // silent (station not served, request it cannot parse).
    QByteArray handleRequest(const QByteArray& request);
    // As above, also telling what became of the request.
    QByteArray handleRequest(const QByteArray& request, RequestOutcome* outcome);

    // True when the model replies to this request (ACK or NAK), false when
    // it stays silent. Depends on the frame and the stations served only,
    // never on the memory.
    bool answers(const QByteArray& request) const;
    // Requests given to handleRequest so far, silent ones included: the
    // sequence number of the latest (as LinkServer counts them in
    // ServerStats::requests when it is the model's only user).
    long requestsHandled() const { return requests_; }

    bool servesStation(int station) const;
    std::vector<int> stations() const;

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

    // Memory access by device element (driver numbering, see DeviceInfo):
    // 0 or 1 for a bit, the word, or the counter. Elements outside the device
    // read 0 and are not written.
    uint32_t valueOf(int station, const DeviceInfo& device, int number) const;
    void setValue(int station, const DeviceInfo& device, int number, uint32_t value);

    // Live values, one step of 100 ms on every station: "D" 0 and "32CV" 200
    // count up by one (wrapping), "M" 0 toggles every fifth step (a 1 s blink).
    static constexpr int kLiveTickMs = 100;
    void liveTick();

    // ---- memory history ----
    //
    // When enabled, every change of a memory byte is recorded (a write of
    // the value a byte already holds is no change). Each operation - one
    // request, one liveTick, one setWord, setValue, ... - stamps all the
    // bytes it changes with one nowUs() reading, so a word or counter is
    // never seen half written. Off by default: then nothing is recorded and
    // nothing is paid but one test per write.
    //
    // Not thread-safe, like the rest of the model: a served model is used
    // under the server's modelMutex (EmbeddedSimulator::withModel), and the
    // caller of these queries holds the same mutex. Stamps taken on another
    // thread with nowUs() compare with the recorded ones.

    // Microseconds of std::chrono::steady_clock (the clock LinkServer runs
    // on), made strictly increasing across all threads: no two readings are
    // equal, so a stamp taken by a test is always before or after a change.
    static int64_t nowUs();

    // Turning it on starts an empty history at nowUs(); turning it off
    // drops the history. Asking for the state it is in changes nothing.
    void enableHistory(bool on);
    bool historyEnabled() const { return historyOn_; }
    // At most this many changes are kept (at least 1; default 1,000,000);
    // beyond it the oldest are dropped.
    static constexpr size_t kDefaultHistoryLimit = 1000000;
    void setHistoryLimit(size_t maxChanges);
    // The recorded changes, oldest first, stamps never decreasing.
    const std::deque<MemoryChange>& history() const { return history_; }
    // Queries reach back to this stamp: when history was enabled, or just
    // after the newest change dropped by the limit. -1 when off.
    int64_t historyStartUs() const { return historyOn_ ? historyStartUs_ : -1; }

    // The values the `width` bytes (1, 2 or 4, least significant first) at
    // byteAddress of a station held at some moment in [fromUs, toUs]: the
    // value at fromUs (after the changes stamped before it), then each value
    // an operation stamped in [fromUs, toUs] left, each value listed once in
    // the order first held. A change stamped exactly at fromUs or toUs
    // counts as inside. Addresses outside the memory and stations not served
    // hold 0. Empty when toUs < fromUs, and with *complete = false when the
    // history does not reach back to fromUs (off, enabled later, or dropped
    // by the limit); *complete is true otherwise.
    std::vector<uint32_t> valuesDuring(int station, int byteAddress, int width, int64_t fromUs,
                                       int64_t toUs, bool* complete = nullptr) const;
    // Whether a byte, word, 32-bit counter or bit had the value at some
    // moment in [fromUs, toUs], as valuesDuring finds it: false also when
    // the history does not reach back to fromUs (*complete = false).
    bool byteHeldDuring(int station, int byteAddress, uint8_t value, int64_t fromUs, int64_t toUs,
                        bool* complete = nullptr) const;
    bool wordHeldDuring(int station, int byteAddress, uint16_t value, int64_t fromUs, int64_t toUs,
                        bool* complete = nullptr) const;
    bool dwordHeldDuring(int station, int byteAddress, uint32_t value, int64_t fromUs, int64_t toUs,
                         bool* complete = nullptr) const;
    bool bitHeldDuring(int station, int bitAddress, bool on, int64_t fromUs, int64_t toUs,
                       bool* complete = nullptr) const;

private:
    class Operation;

    QByteArray reply(char lead, const QByteArray& stationAndCommand, ReplyCode code,
                     const QByteArray& data) const;
    // Silence by the frame alone: true and *outcome set when the model does
    // not answer.
    bool silent(const QByteArray& request, RequestOutcome* outcome) const;
    std::vector<uint8_t>* memoryOf(int station);
    const std::vector<uint8_t>* memoryOf(int station) const;
    // Every write of memory goes through here, inside an Operation.
    void store(int station, std::vector<uint8_t>& memory, size_t at, uint8_t value);
    bool heldDuring(int station, int byteAddress, int width, uint32_t mask, uint32_t value,
                    int64_t fromUs, int64_t toUs, bool* complete) const;

    std::map<int, std::vector<uint8_t>> memory_;
    uint32_t liveTicks_ = 0;
    long requests_ = 0;

    bool historyOn_ = false;
    size_t historyLimit_ = kDefaultHistoryLimit;
    int64_t historyStartUs_ = 0;
    std::deque<MemoryChange> history_;
    // The operation under way: nesting depth, what it is, its stamp (0
    // until its first change).
    int operationDepth_ = 0;
    ChangeSource operationSource_ = ChangeSource::Direct;
    long operationRequest_ = 0;
    int64_t operationUs_ = 0;
};

} // namespace talmo::sim

#endif
