/*
 * Simulates the memory of one or more PLC stations and answers framed hexadecimal requests on it.
 * A request passes the checks in silent(), then is decoded by command, reads or changes bytes, and
 * gets its answer from reply(). Device-level calls such as setValue translate an element number
 * into a byte or bit address and end in setByte. Changes from requests, direct setters and live
 * ticks meet in store(), which logs them while history is on. An Operation scope has to be open
 * around store(), because it supplies the source, request number and shared time stamp.
 * valuesDuring() rebuilds past values by undoing that log from the present memory and replaying
 * it.
 */
#include "plc_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

namespace talmo::sim {

namespace {

// Lengths of the fixed-size requests and the offsets inside every request.
constexpr int kReadRequestLength = 14;  // STX ss 51 aaaa nn ETX cc
// One STX, two station, two command and four address characters, ETX and two checksum characters
// make 12.
constexpr int kForceRequestLength = 12; // STX ss 7x bbbb ETX cc
// A write of 3 bytes is therefore 14 + 6 = 20 characters long.
constexpr int kWriteRequestBase = 14;   // STX ss 61 aaaa nn ETX cc, plus 2 per byte
// The shortest request that any command accepts. Passing this minimum lets silent() index the
// station field and the last three characters without further checks.
constexpr int kMinRequestLength = kForceRequestLength;
constexpr int kStationAt = 1;
constexpr int kCommandAt = 3;
constexpr int kAddressAt = 5;
constexpr int kCountAt = 9;
constexpr int kDataAt = 11;

// Value of `digits` upper-case hexadecimal characters at `at`, or -1.
int hexField(const QByteArray& frame, int at, int digits) {
    // Lets handleRequest read a field before it has compared the request length. In a 12-character
    // read request the count field would start on ETX, which is no hexadecimal digit and also
    // yields -1.
    if (at < 0 || at + digits > frame.size()) {
        return -1;
    }
    int value = 0;
    for (int i = 0; i < digits; ++i) {
        const int nibble = hexValue(frame.at(at + i));
        if (nibble < 0) {
            return -1;
        }
        value = value * 16 + nibble;
    }
    return value;
}

} // namespace

// ---- memory map -------------------------------------------------------------------

const std::vector<DeviceInfo>& devices() {
    // Bit devices: byte base of bit 0; words and counters: byte of element 0.
    static const std::vector<DeviceInfo> table{
        {"X", DeviceKind::Bit, 0x0000, 512, 0, true},
        {"Y", DeviceKind::Bit, 0x0040, 512, 0, true},
        {"M", DeviceKind::Bit, 0x0080, 9000, 0, false},
        {"SM", DeviceKind::Bit, 0x03E0, 256, 9000, false},
        {"S", DeviceKind::Bit, 0x0300, 1000, 0, false},
        {"T", DeviceKind::Bit, 0x0380, 256, 0, false},
        {"C", DeviceKind::Bit, 0x03A0, 256, 0, false},
        {"D", DeviceKind::Word, 0x1C00, 9000, 0, false},
        {"SD", DeviceKind::Word, 0x1600, 256, 9000, false},
        {"TV", DeviceKind::Word, 0x1400, 256, 0, false},
        {"CV", DeviceKind::Word, 0x1800, 200, 0, false},
        {"32CV", DeviceKind::DWord, 0x1A00, 56, 200, false},
    };
    return table;
}

// Compares the whole name, case included, and returns null if there is no such device. Text with
// an address behind the name belongs in parseDeviceAddress.
const DeviceInfo* findDevice(const QString& name) {
    for (const DeviceInfo& device : devices()) {
        if (name == QLatin1String(device.name)) {
            return &device;
        }
    }
    return nullptr;
}

// `number` counts from 0 and is not checked here; valueOf and setValue test it first. D100 lies at
// 0x1C00 + 200 = 0x1CC8, 32CV201 (number 1) at 0x1A04, and M13 is in byte 0x80 + 1 = 0x81.
int byteAddressOf(const DeviceInfo& device, int number) {
    switch (device.kind) {
    case DeviceKind::Bit:
        return device.byteBase + number / 8;
    case DeviceKind::Word:
        return device.byteBase + 2 * number;
    case DeviceKind::DWord:
        return device.byteBase + 4 * number;
    }
    return device.byteBase;
}

// M13 gives 8 * 0x80 + 13 = 1037. Dividing by 8 leads back to byte 129 (0x81), bit 5.
int bitAddressOf(const DeviceInfo& device, int number) {
    return 8 * device.byteBase + number;
}

// ---- hexadecimal and checksum -----------------------------------------------------------

char hexDigit(int value) {
    static const char digits[] = "0123456789ABCDEF";
    // Only the low four bits count, so any int is a valid argument.
    return digits[value & 0xF];
}

// Lower-case letters yield -1, which makes fields written with them unreadable.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Most significant digit first: value 10 with two digits appends "0A". Higher digits that do not
// fit are dropped.
void appendHex(QByteArray& out, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out.append(hexDigit(static_cast<int>((value >> (4 * i)) & 0xF)));
    }
}

// Both ends belong to the sum, of which the low eight bits are kept. The range is clipped to the
// frame, and an empty range gives 0.
uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive) {
    unsigned sum = 0;
    for (int i = std::max(from, 0); i <= toInclusive && i < frame.size(); ++i) {
        sum += static_cast<uint8_t>(frame.at(i));
    }
    return static_cast<uint8_t>(sum & 0xFF);
}

// ---- the model ------------------------------------------------------------------------

// One operation on the memory: the outermost scope names its source and
// request; every byte it changes gets the stamp of its first change.
class PlcModel::Operation {
public:
    // Setters nest: liveTick calls setValue, which calls setWord, which calls setByte. Only the
    // scope that finds depth 0 sets the source, so all bytes changed below liveTick are logged as
    // LiveTick. A stamp of 0 means that nothing has changed yet.
    Operation(PlcModel& model, ChangeSource source, long request = 0) : model_(model) {
        if (model_.operationDepth_++ == 0) {
            model_.operationSource_ = source;
            model_.operationRequest_ = request;
            model_.operationUs_ = 0;
        }
    }
    ~Operation() { --model_.operationDepth_; }
    // A copy would lower the depth a second time when it is destroyed.
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    PlcModel& model_;
};

// Memory starts as all zeros. A station listed twice still has one memory.
PlcModel::PlcModel(const std::vector<int>& stations) {
    for (int station : stations) {
        memory_[station].assign(kMemoryBytes, 0);
    }
}

bool PlcModel::servesStation(int station) const {
    return memory_.count(station) != 0;
}

std::vector<int> PlcModel::stations() const {
    std::vector<int> out;
    for (const auto& entry : memory_) {
        out.push_back(entry.first);
    }
    return out;
}

// Null means that the station is not served; the byte accessors turn that into a read of 0 or an
// ignored write.
std::vector<uint8_t>* PlcModel::memoryOf(int station) {
    const auto it = memory_.find(station);
    return it == memory_.end() ? nullptr : &it->second;
}

const std::vector<uint8_t>* PlcModel::memoryOf(int station) const {
    const auto it = memory_.find(station);
    return it == memory_.end() ? nullptr : &it->second;
}

QByteArray PlcModel::handleRequest(const QByteArray& request) {
    return handleRequest(request, nullptr);
}

// True means the request gets no answer at all, and *outcome says why; on false, *outcome is left
// alone. Framing comes first because the checksum position depends on it, and the checksum comes
// before the station so that a damaged station number is not reported as another station's.
bool PlcModel::silent(const QByteArray& request, RequestOutcome* outcome) const {
    const int n = static_cast<int>(request.size());
    // Framing: STX first, ETX three from the end, an exact upper-case checksum.
    if (n < kMinRequestLength || request.at(0) != kStx || request.at(n - 3) != kEtx) {
        *outcome = RequestOutcome::NotFramed;
        return true;
    }
    // The sum starts after STX and includes ETX.
    const uint8_t sum = checksumOf(request, 1, n - 3);
    if (request.at(n - 2) != hexDigit(sum >> 4) || request.at(n - 1) != hexDigit(sum & 0xF)) {
        *outcome = RequestOutcome::BadChecksum;
        return true;
    }
    const int station = hexField(request, kStationAt, 2);
    // Station characters that are not upper-case hexadecimal also count as another station.
    if (station < 0 || !servesStation(station)) {
        *outcome = RequestOutcome::OtherStation;
        return true;
    }
    return false;
}

// Uses the same test as handleRequest but neither counts the request nor touches memory. A request
// that would be refused counts as answered, since it gets a NAK.
bool PlcModel::answers(const QByteArray& request) const {
    RequestOutcome outcome = RequestOutcome::NotFramed;
    return !silent(request, &outcome);
}

QByteArray PlcModel::handleRequest(const QByteArray& request, RequestOutcome* outcome) {
    RequestOutcome dummy;
    // Gives the code below one variable to write to, whether or not the caller wants the outcome.
    RequestOutcome& result = outcome != nullptr ? *outcome : dummy;
    const int n = static_cast<int>(request.size());
    // Opened before the checks, so requests that stay unanswered use up a number too. All bytes a
    // write request changes share this scope and therefore one time stamp.
    Operation operation(*this, ChangeSource::Request, ++requests_);

    if (silent(request, &result)) {
        return {};
    }
    const int station = hexField(request, kStationAt, 2);
    // The dereference relies on silent() having confirmed that the station is served.
    std::vector<uint8_t>& memory = *memoryOf(station);
    const QByteArray head = request.mid(kStationAt, 4); // station and command as received
    const QByteArray command = request.mid(kCommandAt, 2);
    const auto refuse = [&](ReplyCode code) {
        result = RequestOutcome::Refused;
        return reply(kNak, head, code, {});
    };

    if (command == "51") {
        const int address = hexField(request, kAddressAt, 4);
        const int count = hexField(request, kCountAt, 2);
        // An unreadable field or a wrong length is Malformed; only a well-formed request is tested
        // against the memory size.
        if (n != kReadRequestLength || address < 0 || count < 0) {
            return refuse(ReplyCode::Malformed);
        }
        // At most 0xFFFF + 0xFF, so the sum cannot overflow an int.
        if (count == 0 || address + count > kMemoryBytes) {
            return refuse(ReplyCode::OutOfRange);
        }
        // Bytes go out in address order, low byte of a word first: D0 = 1234 (0x04D2) is sent as
        // "D204".
        QByteArray data;
        data.reserve(2 * count);
        for (size_t at = static_cast<size_t>(address); at < static_cast<size_t>(address) + count;
             ++at) {
            appendHex(data, memory[at], 2);
        }
        result = RequestOutcome::Answered;
        return reply(kAck, head, ReplyCode::Ok, data);
    }

    if (command == "61") {
        const int address = hexField(request, kAddressAt, 4);
        const int count = hexField(request, kCountAt, 2);
        // The count has to agree exactly with the length, which also keeps every data field below
        // ahead of ETX.
        if (address < 0 || count < 0 || n != kWriteRequestBase + 2 * count) {
            return refuse(ReplyCode::Malformed);
        }
        // All data is decoded here before the first store, so a bad digit in the last byte or a
        // range error leaves the memory unchanged.
        std::vector<uint8_t> bytes(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) {
            const int value = hexField(request, kDataAt + 2 * k, 2);
            if (value < 0) {
                return refuse(ReplyCode::Malformed);
            }
            bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(value);
        }
        if (count == 0 || address + count > kMemoryBytes) {
            return refuse(ReplyCode::OutOfRange);
        }
        for (size_t k = 0; k < bytes.size(); ++k) {
            store(station, memory, static_cast<size_t>(address) + k, bytes[k]);
        }
        result = RequestOutcome::Answered;
        return reply(kAck, head, ReplyCode::Ok, {});
    }

    if (command == "70" || command == "71") {
        const int bitAddress = hexField(request, kAddressAt, 4);
        if (n != kForceRequestLength || bitAddress < 0) {
            return refuse(ReplyCode::Malformed);
        }
        // Four digits reach bit 0xFFFF, byte 0x1FFF: always inside the memory.
        const auto at = static_cast<size_t>(bitAddress / 8);
        // Bit address 0x040D, M13, gives byte 0x81 and mask 0x20.
        const uint8_t mask = static_cast<uint8_t>(1u << (bitAddress % 8));
        // 70 sets the bit and 71 clears it; the other seven bits of the byte are kept. Forcing a
        // bit to the state it already has writes the same byte and logs nothing.
        store(station, memory, at,
              command == "70" ? static_cast<uint8_t>(memory[at] | mask)
                              : static_cast<uint8_t>(memory[at] & ~mask));
        result = RequestOutcome::Answered;
        return reply(kAck, head, ReplyCode::Ok, {});
    }

    // The frame was intact and meant for a served station, so an unknown command gets a NAK
    // instead of silence.
    return refuse(ReplyCode::UnknownCommand);
}

QByteArray PlcModel::reply(char lead, const QByteArray& stationAndCommand, ReplyCode code,
                           const QByteArray& data) const {
    QByteArray out;
    // Lead, four characters of station and command, two of code, ETX and two of checksum make 10.
    out.reserve(10 + data.size());
    out.append(lead);
    out.append(stationAndCommand);
    appendHex(out, static_cast<uint32_t>(code), 2);
    out.append(data);
    out.append(kEtx);
    // Taken after ETX is appended and before the checksum's own digits, the same range that
    // silent() checks in a request.
    const uint8_t sum = checksumOf(out, 1, static_cast<int>(out.size()) - 1);
    appendHex(out, sum, 2);
    return out;
}

// ---- memory accessors -------------------------------------------------------------------

uint8_t PlcModel::byteAt(int station, int byteAddress) const {
    const std::vector<uint8_t>* memory = memoryOf(station);
    // Reading outside the memory or from an unserved station gives 0. wordAt, dwordAt and
    // valuesDuring depend on this when a value runs past the end.
    if (memory == nullptr || byteAddress < 0 || byteAddress >= kMemoryBytes) {
        return 0;
    }
    return (*memory)[static_cast<size_t>(byteAddress)];
}

void PlcModel::setByte(int station, int byteAddress, uint8_t value) {
    std::vector<uint8_t>* memory = memoryOf(station);
    // store() indexes without a check of its own, so the bounds have to be tested here.
    if (memory == nullptr || byteAddress < 0 || byteAddress >= kMemoryBytes) {
        return;
    }
    Operation operation(*this, ChangeSource::Direct);
    store(station, *memory, static_cast<size_t>(byteAddress), value);
}

uint16_t PlcModel::wordAt(int station, int byteAddress) const {
    return static_cast<uint16_t>(byteAt(station, byteAddress) |
                                 (byteAt(station, byteAddress + 1) << 8));
}

void PlcModel::setWord(int station, int byteAddress, uint16_t value) {
    // Puts both bytes under one stamp. Otherwise the history of a change from 0x00FF to 0x0100
    // would show 0x0000 in between, after the low byte alone. At the last byte of memory only the
    // low half is written.
    Operation operation(*this, ChangeSource::Direct);
    setByte(station, byteAddress, static_cast<uint8_t>(value & 0xFF));
    setByte(station, byteAddress + 1, static_cast<uint8_t>(value >> 8));
}

uint32_t PlcModel::dwordAt(int station, int byteAddress) const {
    uint32_t value = 0;
    // Starts at the highest address because the least significant byte is stored first: 70000
    // (0x00011170) lies in memory as 70 11 01 00.
    for (int k = 3; k >= 0; --k) {
        value = (value << 8) | byteAt(station, byteAddress + k);
    }
    return value;
}

void PlcModel::setDword(int station, int byteAddress, uint32_t value) {
    // Groups the four bytes into one change for the history, as in setWord.
    Operation operation(*this, ChangeSource::Direct);
    for (int k = 0; k < 4; ++k) {
        setByte(station, byteAddress + k, static_cast<uint8_t>((value >> (8 * k)) & 0xFF));
    }
}

bool PlcModel::bitAt(int station, int bitAddress) const {
    // Integer division rounds towards zero, so -1 / 8 would otherwise select byte 0.
    if (bitAddress < 0) {
        return false;
    }
    return ((byteAt(station, bitAddress / 8) >> (bitAddress % 8)) & 1) != 0;
}

void PlcModel::setBit(int station, int bitAddress, bool on) {
    if (bitAddress < 0 || bitAddress / 8 >= kMemoryBytes) {
        return;
    }
    Operation operation(*this, ChangeSource::Direct);
    const int byteAddress = bitAddress / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (bitAddress % 8));
    // Reads the byte first so that its other seven bits survive the write.
    const uint8_t old = byteAt(station, byteAddress);
    setByte(station, byteAddress,
            on ? static_cast<uint8_t>(old | mask) : static_cast<uint8_t>(old & ~mask));
}

uint32_t PlcModel::valueOf(int station, const DeviceInfo& device, int number) const {
    // Without this test a number past the end would read memory that lies behind the device.
    if (number < 0 || number >= device.elements) {
        return 0;
    }
    switch (device.kind) {
    case DeviceKind::Bit:
        return bitAt(station, bitAddressOf(device, number)) ? 1 : 0;
    case DeviceKind::Word:
        return wordAt(station, byteAddressOf(device, number));
    case DeviceKind::DWord:
        return dwordAt(station, byteAddressOf(device, number));
    }
    return 0;
}

// A number outside the device is ignored without notice. Any nonzero value sets a bit, and a word
// keeps the low 16 bits.
void PlcModel::setValue(int station, const DeviceInfo& device, int number, uint32_t value) {
    if (number < 0 || number >= device.elements) {
        return;
    }
    Operation operation(*this, ChangeSource::Direct);
    switch (device.kind) {
    case DeviceKind::Bit:
        setBit(station, bitAddressOf(device, number), value != 0);
        break;
    case DeviceKind::Word:
        setWord(station, byteAddressOf(device, number), static_cast<uint16_t>(value));
        break;
    case DeviceKind::DWord:
        setDword(station, byteAddressOf(device, number), value);
        break;
    }
}

// ---- live values --------------------------------------------------------------------------

void PlcModel::liveTick() {
    // The results are dereferenced unchecked, so these three names have to stay in the table of
    // devices().
    const DeviceInfo& d = *findDevice(QStringLiteral("D"));
    const DeviceInfo& m = *findDevice(QStringLiteral("M"));
    const DeviceInfo& cv32 = *findDevice(QStringLiteral("32CV"));
    // One scope around the loop gives the changes in all stations the same stamp and source.
    Operation operation(*this, ChangeSource::LiveTick);
    ++liveTicks_;
    // M0 flips on every fifth tick, so a full on-off cycle takes ten.
    const bool toggle = liveTicks_ % 5 == 0;
    for (auto& entry : memory_) {
        const int station = entry.first;
        // After 65535 the sum is 65536, which setValue cuts to 0.
        setValue(station, d, 0, valueOf(station, d, 0) + 1);
        // Element 0 is written as 32CV200; it wraps to 0 after 4294967295.
        setValue(station, cv32, 0, valueOf(station, cv32, 0) + 1);
        if (toggle) {
            setValue(station, m, 0, valueOf(station, m, 0) ^ 1u);
        }
    }
}

// ---- memory history -----------------------------------------------------------------------

int64_t PlcModel::nowUs() {
    // Shared by all models, so no two calls return the same stamp. valuesDuring needs this because
    // it takes equal stamps for one operation. Stamps are at least 1, which leaves 0 free to mean
    // "none yet" in an Operation.
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t previous = last.load();
    int64_t next = 0;
    do {
        // If the clock has not moved on, the stamp runs one ahead: last 500 and clock 500 give
        // 501. When another thread gets in first, the failed exchange reloads `previous` and the
        // stamp is worked out again.
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

void PlcModel::enableHistory(bool on) {
    // Switching on twice keeps the log collected so far.
    if (on == historyOn_) {
        return;
    }
    historyOn_ = on;
    // Swapping with an empty deque gives up the storage too, which clear() need not do.
    std::deque<MemoryChange>().swap(history_);
    historyStartUs_ = on ? nowUs() : 0;
}

void PlcModel::setHistoryLimit(size_t maxChanges) {
    // A limit of 0 is raised to 1.
    historyLimit_ = std::max<size_t>(maxChanges, 1);
    while (history_.size() > historyLimit_) {
        // Once a change stamped 700 is dropped, the values before it cannot be rebuilt, so the
        // history now starts at 701. Other changes with stamp 700 may remain, but no query can
        // start early enough to use them.
        historyStartUs_ = history_.front().us + 1;
        history_.pop_front();
    }
}

// The caller has to check `at` and hold an Operation. With history off this is a plain write.
void PlcModel::store(int station, std::vector<uint8_t>& memory, size_t at, uint8_t value) {
    uint8_t& byte = memory[at];
    // Writing the value a byte already has leaves no entry.
    if (historyOn_ && byte != value) {
        // The clock is read at the first real change, and later bytes of the same operation reuse
        // the stamp. The log therefore stays sorted by time.
        if (operationUs_ == 0) {
            operationUs_ = nowUs();
        }
        history_.push_back({operationUs_, operationRequest_, station, static_cast<int>(at), byte,
                            value, operationSource_});
        // Applies the current limit again, which drops the oldest entries if this one went over
        // it.
        setHistoryLimit(historyLimit_);
    }
    byte = value;
}

// Returns the distinct values a field of 1 to 4 bytes held from fromUs to toUs, both included, in
// order of first appearance. Say a byte went from 5 to 6 at stamp 100 and to 7 at 200: the window
// 150 to 200 gives 6 and 7, while 100 to 150 gives 5 and 6.
std::vector<uint32_t> PlcModel::valuesDuring(int station, int byteAddress, int width,
                                             int64_t fromUs, int64_t toUs, bool* complete) const {
    std::vector<uint32_t> values;
    // When the log does not reach back to fromUs, the empty result means "unknown", and *complete
    // tells that apart. A reversed window or a bad width also gives an empty result, but does not
    // make *complete false.
    const bool known = historyOn_ && fromUs >= historyStartUs_;
    if (complete != nullptr) {
        *complete = known;
    }
    if (!known || toUs < fromUs || width < 1 || width > 4) {
        return values;
    }
    // The bytes now, least significant first.
    uint8_t bytes[4] = {};
    for (int k = 0; k < width; ++k) {
        bytes[k] = byteAt(station, byteAddress + k);
    }
    const auto offsetOf = [&](const MemoryChange& c) -> int {
        // Widened to 64 bits so that an extreme byteAddress cannot overflow the subtraction.
        const int64_t offset = static_cast<int64_t>(c.byteAddress) - byteAddress;
        return c.station == station && offset >= 0 && offset < width ? static_cast<int>(offset)
                                                                     : -1;
    };
    const auto value = [&] {
        uint32_t v = 0;
        for (int k = width - 1; k >= 0; --k) {
            v = (v << 8) | bytes[k];
        }
        return v;
    };
    const auto note = [&](uint32_t v) {
        if (std::find(values.begin(), values.end(), v) == values.end()) {
            values.push_back(v);
        }
    };

    // The binary search works because stamps in the log never decrease.
    const auto first =
        std::lower_bound(history_.begin(), history_.end(), fromUs,
                         [](const MemoryChange& c, int64_t us) { return c.us < us; });
    // Back to the value at fromUs: undo every change stamped from it on.
    for (auto it = history_.end(); it != first;) {
        // Newest first, so that a byte changed several times ends at its oldest `before` value.
        --it;
        const int offset = offsetOf(*it);
        if (offset >= 0) {
            bytes[offset] = it->before;
        }
    }
    // The value on entering the window counts as held, even if a change is stamped exactly fromUs.
    note(value());
    // Forward through the operations stamped up to toUs: the value after each.
    bool touched = false;
    for (auto it = first; it != history_.end() && it->us <= toUs; ++it) {
        const int offset = offsetOf(*it);
        if (offset >= 0) {
            bytes[offset] = it->after;
            touched = true;
        }
        const auto next = std::next(it);
        // A value is noted only after the last change of a stamp, so a half-written word never
        // appears in the result.
        if (next == history_.end() || next->us != it->us) {
            // Operations that changed other bytes or stations only need no entry.
            if (touched) {
                note(value());
            }
            touched = false;
        }
    }
    return values;
}

// True if at least one value in the window matches under the mask, not if it matched throughout.
// `value` must have no bits outside `mask`, or nothing can match. A false result is conclusive
// only when *complete is true.
bool PlcModel::heldDuring(int station, int byteAddress, int width, uint32_t mask, uint32_t value,
                          int64_t fromUs, int64_t toUs, bool* complete) const {
    const std::vector<uint32_t> values =
        valuesDuring(station, byteAddress, width, fromUs, toUs, complete);
    return std::any_of(values.begin(), values.end(),
                       [&](uint32_t v) { return (v & mask) == value; });
}

bool PlcModel::byteHeldDuring(int station, int byteAddress, uint8_t value, int64_t fromUs,
                              int64_t toUs, bool* complete) const {
    return heldDuring(station, byteAddress, 1, 0xFF, value, fromUs, toUs, complete);
}

bool PlcModel::wordHeldDuring(int station, int byteAddress, uint16_t value, int64_t fromUs,
                              int64_t toUs, bool* complete) const {
    return heldDuring(station, byteAddress, 2, 0xFFFF, value, fromUs, toUs, complete);
}

bool PlcModel::dwordHeldDuring(int station, int byteAddress, uint32_t value, int64_t fromUs,
                               int64_t toUs, bool* complete) const {
    return heldDuring(station, byteAddress, 4, 0xFFFFFFFFu, value, fromUs, toUs, complete);
}

bool PlcModel::bitHeldDuring(int station, int bitAddress, bool on, int64_t fromUs, int64_t toUs,
                             bool* complete) const {
    // A negative address names no byte: it reads 0, like byte -1.
    const int byteAddress = bitAddress < 0 ? -1 : bitAddress / 8;
    // The mask also serves as the wanted value for "on": bit address 1037 compares byte 129 with
    // 0x20, not with 1. A negative address matches "off" wherever the history reaches, and never
    // "on".
    const uint32_t mask = bitAddress < 0 ? 1u : 1u << (bitAddress % 8);
    return heldDuring(station, byteAddress, 1, mask, on ? mask : 0, fromUs, toUs, complete);
}

} // namespace talmo::sim
