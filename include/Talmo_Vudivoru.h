// Talmo_Vudivoru: serial PLC communication driver for HMI hosts.
//
// This is the one header a host needs. It fixes the layout of the records that
// cross the library boundary (ComInfo, ComVar, ComFrame, ComReadItem) and the
// C-linkage exports. Host and driver must be built against the same QtCore
// major version: QString, QByteArray, QList and QVector values are part of the
// interface.
//
// Threading contract
//   * One host thread (the communication thread) alone calls ComCommunication()
//     and DataCom(), never two at once.
//   * GetRegisterData, SetRegisterData, AddListReadVar, AddListWriteVar,
//     AddListOnceReadVar and ReCreatReadVarList may be called from any thread
//     at any time: each takes the lock it needs (AddListReadVar too, though a
//     host usually fills the read list during set-up).
//   * FinishCallBack runs on the communication thread, inside ComCommunication
//     or DataCom, after the job is settled and with no driver lock held. It may
//     call any export: the list and data exports (SetRegisterData,
//     AddListWriteVar, AddListOnceReadVar, ReCreatReadVarList, AddListReadVar,
//     GetRegisterData) and the set-up calls work at once, exactly as from
//     another thread, with the same results ("when a write is done, queue the
//     next" is fine). ComCommunication and DataCom called from inside the
//     callback do nothing and return null and 0: the cycle call that runs the
//     callback is not over yet; the host's next ComCommunication after it
//     returns serves what the callback queued.
//   * The address tools (AddrStringToInt, CheckAddrCorrect, AddrMutilCopy) touch
//     no driver state and may run on any thread, before SetComInfo too.
//
// Before SetComInfo (or after binding a null record) every call that needs the
// record does nothing and returns its "nothing done" result: 0 from
// AddListOnceReadVar, ReCreatReadVarList, DataCom and SetRegisterData, null
// from ComCommunication, 1 from GetRegisterData (data left untouched).
//
// Addresses and counts outside an area. Every register type has a fixed area
// (X, Y: 512 bits; M: 9000; SM: 256; S: 1000; T, C: 256; D: 9000 words; SD,
// TV: 256; CV: 200; 32CV: 56 counters = 112 units). No call ever touches
// memory outside an area: elements outside it read as zero bytes and are never
// written, sent or cached. Of a span of count elements from a start address,
// exactly the elements max(start, 0) to min(start + count, size) - 1 are
// written, sent, read or cached, whatever the start (a negative one
// included). A host read delivers one position per element from the start
// on: as many as it takes to reach the last element of the span inside the
// area, at least min(count, size) (a span wholly outside reads as that many
// zeros), at most 2^20; positions of elements outside the area are zeros.
// So count 2^31-1 on "D" from 0 delivers 9000 words; "D" from -5 with count
// 9010 delivers 9005 words, 5 zero words and then D0 to D8999.
//
// ComInfo words that the driver writes (failCount, jobFrames, jobFramesDone,
// readCycleDone, bindReset1/2) are plain 32-bit words; the driver stores them
// as whole words, so a host thread reading them sees a value at most one step
// old, never a torn one.
//
// Reports. Every write and once-read variable gets one true FinishCallBack:
//   * 1 only when its frame was acknowledged; 2 when it was abandoned after its
//     retries, could not be sent (a type with no frame, a station the link
//     cannot address), or was refused by a full queue.
//   * A variable a full queue refuses (AddListWriteVar, SetRegisterData,
//     AddListOnceReadVar) is reported with result 2 on the communication
//     thread at its next ComCommunication; several refusals with the same ids
//     waiting at once are reported once. A refused write never reaches the
//     register image, also while the link is in error.
//   * Two queued variables with the same id1 and id2 that the host chose
//     (AddListWriteVar, AddListOnceReadVar) are one variable: only the later
//     one reports, with its own outcome.
//   * The writes SetRegisterData queues carry the driver's ids (0, start
//     address), shared by writes to other types and stations. Of two pending
//     writes with the same ids, again only the later reports; but when the
//     earlier failed, the later reports 2 whatever its own outcome, unless it
//     rewrites every element of the earlier one (same type, station and
//     address, a count at least as large): then its outcome is the truth for
//     both. A success is never reported for a write that the PLC did not get.
//
// Stations. In multi-station mode every variable keeps its own station, and
// the link carries it in two hexadecimal digits: a variable for a station
// outside 0..255 gets no frame (a write or once-read is settled with result
// 2, a read-list entry leaves the list), makes no station cache entry, and a
// host read for such a station delivers zeros. In single-station mode every
// frame carries the low 8 bits of stationNo, which the host sets once.
//
// Retries. A failed reply is retried while failCount + 1 is at most
// retryLimit; the host owns both words and may write any value: a negative
// failCount counts as 0, a negative retryLimit as 0 (the first failure
// abandons the request), and no value overflows (failCount INT_MAX
// abandons at the next failure).
#ifndef TALMO_VUDIVORU_H
#define TALMO_VUDIVORU_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#if defined(_WIN32)
#if defined(TALMO_BUILDING_LIBRARY)
#define TALMO_EXPORT __declspec(dllexport)
#else
#define TALMO_EXPORT __declspec(dllimport)
#endif
#else
#define TALMO_EXPORT __attribute__((visibility("default")))
#endif

#define TALMO_VUDIVORU_VERSION_MAJOR 1
#define TALMO_VUDIVORU_VERSION_MINOR 0

// The host's communication record for one link: a sequence of 32-bit words,
// word 1 first. Words 1-4 and 6 are the host's own; the driver never touches
// them. Words 20-32 are reserved for the host as well.
struct ComInfo {
    int32_t hostWord1;        // 1  host's own
    int32_t hostWord2;        // 2  host's own
    int32_t hostWord3;        // 3  host's own
    int32_t hostWord4;        // 4  host's own
    int32_t maxFrameWords;    // 5  request size limit in 16-bit words (bytes for bit
                              //    devices); values outside 1..127 are taken as the
                              //    nearest value in that range
    int32_t hostWord6;        // 6  host's own
    int32_t stationNo;        // 7  station of the PLC on this link
    int32_t retryLimit;       // 8  failed replies retried before a request is abandoned
    int32_t failCount;        // 9  driver: failures counted towards retryLimit
    int32_t multiStation;     // 10 0: one station, register image; else station cache
    int32_t bindReset1;       // 11 set to 0 by SetComInfo
    int32_t jobFrames;        // 12 driver: frames of the current job
    int32_t jobFramesDone;    // 13 driver: frames of the current job answered well
    int32_t bindReset2;       // 14 set to 0 by SetComInfo
    int32_t varDefault1;      // 15 copied into extra1 of variables the driver creates
    int32_t varDefault2;      // 16 copied into extra2 of variables the driver creates
    int32_t writeMode;        // 17 2: host writes are sent to the PLC; else image only
    int32_t readCycleDone;    // 18 driver: 1 once the read list has been served through
    int32_t hostTag;          // 19 first argument of FinishCallBack
    int32_t hostReserved[13]; // 20-32 host's own
};

static_assert(sizeof(ComInfo) == 32 * sizeof(int32_t), "ComInfo is 32 words");

// One variable to read or write. Lists and frames hold copies.
struct ComVar {
    int32_t id1;       // host identifier (also the status-number offset 0..11)
    int32_t id2;       // second host identifier
    int32_t direction; // 0 read, 1 write; anything else makes every reply bad
    int32_t extra1;    // carried
    int32_t extra2;    // carried
    int32_t spare1;    // carried
    QString regType;   // "X" "Y" "M" "SM" "S" "T" "C" "D" "SD" "TV" "CV" "32CV"
    QString auxText;   // carried for the host
    int32_t spare2;    // carried
    int32_t address;   // start address in the driver numbering (AddrStringToInt)
    int32_t station;   // PLC station (low 8 bits go into the frame)
    int32_t count;     // bits or 16-bit units; bytes once a bit read is normalised
    int32_t spare3;    // cleared when the driver creates or normalises a variable
    int32_t spare4;    // likewise
    QByteArray data;   // values to write: 1 byte per bit, 2 per word (low first),
                       // 4 per 32-bit counter (least significant first).
                       // A bit write sets the bit only for the value byte 1; any
                       // other value, or empty data, resets it. A word write whose
                       // data is short sends the missing bytes as zero.
};

// One request frame. ComCommunication() returns a pointer to one; the pointer
// also addresses `request`, the bytes to send, and stays valid until DataCom()
// removes the frame (good reply or abandonment).
struct ComFrame {
    QByteArray request;    // STX ... last checksum digit
    int32_t requestLength; // bytes in request
    int32_t replyLength;   // bytes of a complete reply: 10 + dataLength
    int32_t dataOffset;    // index of the first data character in the reply (7 reads, 0 writes)
    int32_t dataLength;    // data characters in the reply (0 for writes)
    ComVar var;            // full copy of the variable the frame was built from
    int32_t reserved1;     // always 0
    int32_t reserved2;     // always 0
    int32_t reserved3;     // always 0
};

// The host's description of one screen item for ReCreatReadVarList.
struct ComReadItem {
    QString hostText1; // host's own
    int32_t hostWord2; // host's own
    QString hostText3; // host's own
    QString auxText;   // copied into the block's auxText
    QString regType;   // register type text
    int32_t count;     // bits (bit group) or 16-bit units (words, "32CV")
    int32_t hostWord7; // host's own
    int32_t address;   // start in the driver numbering
};

// ---- named values of the interface ----------------------------------------------
// Plain enumerations of int: they add no symbol and change no signature.

// What DataCom returns.
enum TalmoDataComResult : int {
    TalmoRetry = 0, // the reply failed; the same frame is offered again
    TalmoGood = 1,  // good reply: a read's values are stored, a write acknowledged
    // The request was abandoned after its retries; the result is the base of
    // the last failure plus the status offset, id1 of the variable when it is
    // 0..11, else 0 (so 11-22, 41-52, 71-82):
    TalmoBadReplyBase = 11,   // the expected length, but no ACK at 0, no ETX at n-3,
                              // checksum digits wrong (or in lower case), or a
                              // variable direction other than 0 and 1
    TalmoNoReplyBase = 41,    // nothing came (an empty reply)
    TalmoWrongLengthBase = 71 // not empty, and not the frame's replyLength
};

// The last argument of FinishCallBack.
enum TalmoFinishResult : int {
    TalmoFinishGood = 1,     // acknowledged (write) or answered (once-read) by a good reply
    TalmoFinishAbandoned = 2 // abandoned after its retries, never sent (no frame for its
                             // type or station), or refused by a full queue
};

// ComInfo::writeMode: the one value with which SetRegisterData sends writes
// to the PLC; any other value stores them in the register image only.
enum TalmoWriteMode : int { TalmoWriteModeToPlc = 2 };

// CheckAddrCorrect's addrType: how the editor means the address.
enum TalmoAddrType : int {
    TalmoBitAddress = 0, // a bit: the bit group "X" "Y" "M" "SM" "S" "T" "C"
    TalmoWordAddress = 1 // a word: every other register type text
};

// The language of the address tools' texts; any other value: no text.
enum TalmoLanguage : int { TalmoChinese = 0, TalmoEnglish = 1 };

// Called on the communication thread when a write or once-read job ends:
// (hostTag, id1, id2, result) with result TalmoFinishGood (1) or
// TalmoFinishAbandoned (2); see "Reports" above.
typedef void (*FinishCallBackFn)(int hostTag, int id1, int id2, int result);
// Stored only; the driver never calls it.
typedef void (*AuxCallBackFn)();

// The driver object. One instance lives for as long as the library is loaded;
// the exports below work on it. Hosts do not create their own.
class Talmo_Vudivoru;

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// ---- set-up -----------------------------------------------------------------

// Binds the host's record (kept by pointer; never freed) and sets its words 11
// and 14 to 0. Binding null unbinds.
TALMO_EXPORT void SetComInfo(ComInfo* info);
// Stores three host values; nothing in the driver reads them.
TALMO_EXPORT void FlashLocalRegister(void* a, void* b, void* c);
// Stores both callbacks, replacing earlier ones. A null FinishCallBack is
// skipped when a job ends.
TALMO_EXPORT void RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux);

// ---- lists --------------------------------------------------------------------

// Appends a copy to the cyclic read list; returns the list's size (no limit).
// The copy is read as given (count in bytes for the bit group, in 16-bit
// units for words and "32CV"), but only where it lies in its area: a part
// outside is not asked for, and a variable wholly outside its area (or with a
// count of 0 or less) is never sent: it leaves the list when its turn comes,
// like one of a type without a read frame.
TALMO_EXPORT int AddListReadVar(ComVar* var);
// Appends a copy to the write queue unless it already holds 1024 entries
// (then the variable is refused and reported as failed at the next
// ComCommunication); returns the queue's size. The int is ignored.
TALMO_EXPORT int AddListWriteVar(ComVar* var, int unused);
// Queues one-time reads of the variable, cut into frame-sized blocks; returns
// the once-read queue's size (at most 1024), 0 for a negative address. A block
// the full queue cannot take is reported as failed at the next
// ComCommunication; one that is queued already (same ids, station, type,
// address and count) is not queued again, and the queued one reports.
// "D_bit" blocks (address and count converted to D words) are read with the
// "D" word frame and stored in the "D" area (multi-station: under "D"); the
// frame keeps the text "D_bit", and the host reads the bits from the D words.
TALMO_EXPORT int AddListOnceReadVar(ComVar* var);
// Replaces the cyclic read list with merged read blocks made of the items;
// returns the number of blocks. Items of a type outside the twelve, or with a
// count of 0 or less, are left out; an item is clipped to the area of its type
// (the part below 0 and past the last element is never read). "32CV" counts
// are 16-bit units at a counter address: an item covers counters a to
// a + ceil(c / 2) - 1 and is cut, merged and stepped in whole counters, with a
// block limit of maxFrameWords rounded down to an even number (at least 2).
// The once-read blocks of AddListOnceReadVar follow the same rules; a count of
// 0 or less makes no block.
TALMO_EXPORT int ReCreatReadVarList(QList<ComReadItem>& items);

// ---- communication cycle (communication thread only) --------------------------

// The frame to send next, or null when there is nothing to send.
TALMO_EXPORT ComFrame* ComCommunication();
// Judges the reply (empty when none came) to the pending frame:
// 1 good; 0 failed and will be retried; otherwise the request was abandoned and
// the result is the status number of the last failure: 11-22 bad reply,
// 41-52 no reply, 71-82 wrong length (base + id1 when id1 is 0..11).
// With no frame pending it changes nothing and returns 0; a null reply pointer
// counts as an empty reply (no reply).
//
// The link has no sequence numbers and the driver does not interpret the six
// characters after ACK: a reply is taken as the answer to the pending frame
// whenever its length fits. Guarding against late replies is the host's: after
// a time-out, a partial or a bad reply, wait until the line has been quiet for
// a guard time (several character times, at least 50 ms, at least twice the
// PLC's usual turnaround) and drop what came before the next request; count
// bytes that came after a time-out as a late reply and raise the reply
// time-out to cover that lateness (bounded, never below the configured one);
// and where the PLC repeats the request's station and command in reply
// characters 1 to 4, hand a reply whose echo differs to DataCom as a bad reply
// (NAK in place of its ACK, for example).
TALMO_EXPORT int DataCom(QByteArray* reply);

// ---- data exchange (any thread) -----------------------------------------------

// Copies values out of the register image (or the station cache in
// multi-station mode) into data; always returns 1. count is in elements: bits
// for the bit group, 16-bit units for the word group and "32CV" (two per
// counter). What data receives, position i for the element address + i (see
// "Addresses and counts outside an area" for how many positions):
//   bit group          one byte per bit: 1 set, 0 clear
//   word group         two bytes per word, low byte first
//   "32CV", single     four bytes per counter (count div 2 of them), least
//                      significant first
//   "32CV", multi      two bytes per 16-bit unit, keyed 2 x counter + half
// A type outside the twelve delivers nothing and leaves data as it was.
// Single-station: data grows as needed and keeps its bytes beyond those
// written. Multi-station: data is refilled and ends exactly as long as the
// values delivered.
TALMO_EXPORT int GetRegisterData(const QString& regType, int address, int station, QByteArray& data,
                                 int count);
// Writes values: queued to the PLC when writeMode is 2, else stored in the image
// only. Returns 1 when writeMode is not 2, else the write queue's size after
// the last variable was offered (0 when nothing was offered: "X", a type
// outside the twelve, a count of 0 or less, or no element inside the area).
// Queued variables: bits one per element; words in blocks of maxFrameWords
// units; "32CV" in blocks of whole counters (maxFrameWords rounded down to an
// even number of units, at least 2). Each carries id1 = 0 and id2 = its start
// address in the driver numbering, so FinishCallBack(hostTag, 0, address, r)
// tells the host which write ended; two pending writes with the same ids are
// reported once, when the later one ends, and a failure of either is never
// hidden (see Reports above). The image shows a queued write's values from
// the moment its frame is built; while the link is in error, from the moment
// the queue takes it instead; a write queued while the link was up whose frame
// is built while it is in error shows them once the PLC acknowledges it. A
// refused write's values never reach the image.
TALMO_EXPORT int SetRegisterData(const QString& regType, int address, int station,
                                 const QByteArray& data, int count);

// ---- address tools (any thread, no driver state) ------------------------------

// Input texts are taken by const reference: the driver only reads them, and a
// host may pass temporaries.
//
// The driver number of an address text ("X"/"Y" octal, "SM"/"SD" minus 9000,
// "32CV" minus 200, others decimal); negative when the text is no number.
TALMO_EXPORT int AddrStringToInt(const QString& regType, const QString& addrText);
// Empty when the address is acceptable, else a message (language 0 Chinese,
// 1 English, other: always empty). `length` is the number of elements the
// variable occupies from the address on, 0 and 1 both meaning one: the address
// passes when its number a is at least 0 and a + max(length, 1) - 1 is at most
// the highest valid number of the type (511 "X"/"Y", 8999 "M"/"D", 255
// "SM"/"SD" (texts 9000~9255), 999 "S", 255 "T"/"C"/"TV", 199 "CV", 55 "32CV"
// (texts 200~255)), so every message agrees with the range it states.
// addrType says how the editor means the address (TalmoAddrType): 0 a bit
// address, which the bit group "X" "Y" "M" "SM" "S" "T" "C" needs, 1 a word
// address, which every other text needs; a mismatch is the first message.
// The checks run in this order: address type, empty text, a space in it, the
// range of the type, a register type text outside the twelve. *addrValue
// receives the address number once the text has passed the empty and space
// checks.
TALMO_EXPORT QString CheckAddrCorrect(const QString& regType, const QString& addrText,
                                      int* addrValue, int length, int language, int addrType);
// The addresses of `count` copies spaced by `step`; returns a question when an
// address had to be clipped to the register's limit, else empty. A copy past
// the highest address of the type gets the highest address; one below the
// lowest (0, 9000 for "SM"/"SD", 200 for "32CV"), which a negative step or
// start can give, gets the lowest. Either clip makes the result the question.
TALMO_EXPORT QString AddrMutilCopy(const QString& regType, int start, int count, int step,
                                   QStringList& addrTexts, QVector<int>& addrNumbers, int language);

} // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif // TALMO_VUDIVORU_H
