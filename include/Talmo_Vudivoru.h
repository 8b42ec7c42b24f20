/// @file Talmo_Vudivoru.h
/// @brief Talmo_Vudivoru: serial PLC communication driver for HMI hosts.
///
/// This is the one header a host needs. It fixes the layout of the records that
/// cross the library boundary (ComInfo, ComVar, ComFrame, ComReadItem) and the
/// C-linkage exports. Host and driver must be built against the same QtCore
/// major version: QString, QByteArray, QList and QVector values are part of the
/// interface. The header checks it: Talmo_Vudivoru_config.h, installed beside
/// it, records the Qt major version the library was built with
/// (TALMO_VUDIVORU_QT_MAJOR), and a compile with another Qt stops with an
/// error naming both.
///
/// @anchor talmo_threading
/// @par Threading contract
/// - One host thread (the communication thread) alone calls ComCommunication()
///   and DataCom(), never two at once.
/// - GetRegisterData(), SetRegisterData(), AddListReadVar(), AddListWriteVar(),
///   AddListOnceReadVar() and ReCreatReadVarList() may be called from any
///   thread at any time: each takes the lock it needs (AddListReadVar() too,
///   though a host usually fills the read list during set-up).
/// - FinishCallBackFn, the host's FinishCallBack, runs on the communication
///   thread, inside ComCommunication() or DataCom(), after the job is settled
///   and with no driver lock held. It may call any export: the list and data
///   exports (SetRegisterData(), AddListWriteVar(), AddListOnceReadVar(),
///   ReCreatReadVarList(), AddListReadVar(), GetRegisterData()) and the set-up
///   calls work at once, exactly as from another thread, with the same results
///   ("when a write is done, queue the next" is fine). ComCommunication() and
///   DataCom() called from inside the callback do nothing and return null and
///   0: the cycle call that runs the callback is not over yet; the host's next
///   ComCommunication() after it returns serves what the callback queued.
/// - The address tools (AddrStringToInt(), CheckAddrCorrect(),
///   AddrMutilCopy()) touch no driver state and may run on any thread, before
///   SetComInfo() too. They take their input texts by const reference: the
///   driver only reads them, and a host may pass temporaries.
///
/// @anchor talmo_unbound
/// @par Before SetComInfo
/// Before SetComInfo() (or after binding a null record) every call that needs
/// the record does nothing and returns its "nothing done" result: 0 from
/// AddListOnceReadVar(), ReCreatReadVarList(), DataCom() and SetRegisterData(),
/// null from ComCommunication(), 1 from GetRegisterData() (data left
/// untouched).
///
/// @anchor talmo_areas
/// @par Addresses and counts outside an area
/// Every register type has a fixed area (X, Y: 512 bits; M: 9000; SM: 256;
/// S: 1000; T, C: 256; D: 9000 words; SD, TV: 256; CV: 200; 32CV: 56 counters
/// = 112 units). No call ever touches memory outside an area: elements outside
/// it read as zero bytes and are never written, sent or cached. Of a span of
/// count elements from a start address, exactly the elements max(start, 0) to
/// min(start + count, size) - 1 are written, sent, read or cached, whatever the
/// start (a negative one included). A host read delivers one position per
/// element from the start on: as many as it takes to reach the last element of
/// the span inside the area, at least min(count, size) (a span wholly outside
/// reads as that many zeros), at most 2^20; positions of elements outside the
/// area are zeros. So count 2^31-1 on "D" from 0 delivers 9000 words; "D" from
/// -5 with count 9010 delivers 9005 words, 5 zero words and then D0 to D8999.
///
/// @anchor talmo_words
/// @par Words the driver writes
/// The ComInfo words that the driver writes (ComInfo::failCount,
/// ComInfo::jobFrames, ComInfo::jobFramesDone, ComInfo::readCycleDone,
/// ComInfo::bindReset1 and ComInfo::bindReset2) are plain 32-bit words; the
/// driver stores them as whole words, so a host thread reading them sees a
/// value at most one step old, never a torn one.
///
/// @anchor talmo_reports
/// @par Reports
/// Every write and once-read variable gets one true FinishCallBack:
/// - 1 (#TalmoFinishGood) only when its frame was acknowledged; 2
///   (#TalmoFinishAbandoned) when it was abandoned after its retries, could not
///   be sent (a type with no frame, a station the link cannot address), or was
///   refused by a full queue.
/// - A variable a full queue refuses (AddListWriteVar(), SetRegisterData(),
///   AddListOnceReadVar()) is reported with result 2 on the communication
///   thread at its next ComCommunication(); several refusals with the same ids
///   waiting at once are reported once. A refused write never reaches the
///   register image, also while the link is in error. A once-read is taken
///   whole or refused whole: nothing of a refused one is sent.
/// - Two queued variables with the same id1 and id2 that the host chose
///   (AddListWriteVar(), AddListOnceReadVar()) are one variable: only the later
///   one reports. A write reports its own outcome. A once-read is read in
///   blocks that share its ids and reports 1 only when every block got a good
///   reply: a failed block is carried to the next queued entry with the same
///   ids (unless that one reads every element of it again), so the last one
///   reports 2.
/// - The writes SetRegisterData() queues carry the driver's ids (0, start
///   address), shared by writes to other types and stations. Of two pending
///   writes with the same ids, again only the later reports; but when the
///   earlier failed, the later reports 2 whatever its own outcome, unless it
///   rewrites every element of the earlier one (same type, station and address,
///   a count at least as large): then its outcome is the truth for both. A
///   success is never reported for a write that the PLC did not get.
///
/// @anchor talmo_stations
/// @par Stations
/// In multi-station mode (ComInfo::multiStation not 0) every variable keeps its
/// own station, and the link carries it in two hexadecimal digits: a variable
/// for a station outside 0..255 gets no frame (a write or once-read is settled
/// with result 2, a read-list entry leaves the list), makes no station cache
/// entry, and a host read for such a station delivers zeros. In single-station
/// mode every frame carries the low 8 bits of ComInfo::stationNo, which the
/// host sets once.
///
/// @anchor talmo_retries
/// @par Retries
/// A failed reply is retried while ComInfo::failCount + 1 is at most
/// ComInfo::retryLimit; the host owns both words and may write any value: a
/// negative failCount counts as 0, a negative retryLimit as 0 (the first
/// failure abandons the request), and no value overflows (failCount INT_MAX
/// abandons at the next failure).
///
/// @anchor talmo_exceptions
/// @par Exceptions
/// No exception crosses the library boundary: should Qt fail to allocate
/// inside an export, the call ends with its "nothing done" result instead.
///
/// @see @ref writing_a_host "Writing a host" for the communication loop a host
/// builds around these calls.
#ifndef TALMO_VUDIVORU_H
#define TALMO_VUDIVORU_H

#include <QtGlobal>

#include "Talmo_Vudivoru_config.h"

// A host on another Qt major version than the library's would load both
// QtCore libraries and crash at its first call: QString and QByteArray values
// cross the boundary. Its compile stops here instead. The cure: build the host
// with the library's Qt, or use a library configured with
// -DTALMO_QT_MAJOR=<the host's>.
#if !defined(QT_VERSION_MAJOR) || !defined(TALMO_VUDIVORU_QT_MAJOR)
#error "Talmo_Vudivoru.h: no Qt major version to check (QT_VERSION_MAJOR)"
#elif QT_VERSION_MAJOR != TALMO_VUDIVORU_QT_MAJOR
#if TALMO_VUDIVORU_QT_MAJOR == 6 && QT_VERSION_MAJOR == 5
#error "Talmo_Vudivoru was built with Qt 6; this build uses Qt 5"
#elif TALMO_VUDIVORU_QT_MAJOR == 5 && QT_VERSION_MAJOR == 6
#error "Talmo_Vudivoru was built with Qt 5; this build uses Qt 6"
#else
#error "Talmo_Vudivoru was built with another Qt major version than this build uses"
#endif
#endif

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

/// @def TALMO_EXPORT
/// @brief Marks the exports: exported from the library, imported by a host
/// (dllexport and dllimport on Windows, default visibility elsewhere).
#if defined(_WIN32)
#if defined(TALMO_BUILDING_LIBRARY)
#define TALMO_EXPORT __declspec(dllexport)
#else
#define TALMO_EXPORT __declspec(dllimport)
#endif
#else
#define TALMO_EXPORT __attribute__((visibility("default")))
#endif

/// @brief Major version of the interface this header describes.
#define TALMO_VUDIVORU_VERSION_MAJOR 1
/// @brief Minor version of the interface this header describes.
#define TALMO_VUDIVORU_VERSION_MINOR 0

/// @brief The host's communication record for one link.
///
/// A sequence of 32-bit words, word 1 first. Words 1-4 and 6 are the host's
/// own; the driver never touches them. Words 20-32 are reserved for the host
/// as well. The driver keeps the record by pointer (SetComInfo()) and never
/// frees it: it must outlive its binding. See @ref talmo_words "Words the
/// driver writes" for how the host reads the driver's words.
struct ComInfo {
    int32_t hostWord1;        ///< Word 1: the host's own.
    int32_t hostWord2;        ///< Word 2: the host's own.
    int32_t hostWord3;        ///< Word 3: the host's own.
    int32_t hostWord4;        ///< Word 4: the host's own.
    int32_t maxFrameWords;    ///< Word 5: request size limit in 16-bit words (bytes for bit
                              ///< devices); values outside 1..127 are taken as the nearest
                              ///< value in that range.
    int32_t hostWord6;        ///< Word 6: the host's own.
    int32_t stationNo;        ///< Word 7: station of the PLC on this link (single-station
                              ///< mode: its low 8 bits go into every frame).
    int32_t retryLimit;       ///< Word 8: failed replies retried before a request is
                              ///< abandoned; see @ref talmo_retries "Retries".
    int32_t failCount;        ///< Word 9, written by the driver: failures counted towards
                              ///< retryLimit. The driver adds one per failed reply and sets
                              ///< it to 0 when it abandons a request; a good reply leaves it
                              ///< as it is. The host owns it too and may write any value.
    int32_t multiStation;     ///< Word 10: 0 one station, register image; any other value:
                              ///< several stations, station cache.
    int32_t bindReset1;       ///< Word 11: set to 0 by SetComInfo().
    int32_t jobFrames;        ///< Word 12, written by the driver: frames of the current job.
    int32_t jobFramesDone;    ///< Word 13, written by the driver: frames of the current job
                              ///< answered well.
    int32_t bindReset2;       ///< Word 14: set to 0 by SetComInfo().
    int32_t varDefault1;      ///< Word 15: copied into ComVar::extra1 of variables the driver
                              ///< creates.
    int32_t varDefault2;      ///< Word 16: copied into ComVar::extra2 of variables the driver
                              ///< creates.
    int32_t writeMode;        ///< Word 17: 2 (#TalmoWriteModeToPlc): host writes are sent to
                              ///< the PLC; any other value: register image only.
    int32_t readCycleDone;    ///< Word 18, written by the driver: 1 once the read list has
                              ///< been served through.
    int32_t hostTag;          ///< Word 19: first argument of FinishCallBackFn.
    int32_t hostReserved[13]; ///< Words 20-32: the host's own.
};

/// @cond TALMO_LAYOUT_CHECK
static_assert(sizeof(ComInfo) == 32 * sizeof(int32_t), "ComInfo is 32 words");
/// @endcond

/// @brief One variable to read or write.
///
/// Lists and frames hold copies.
struct ComVar {
    int32_t id1;       ///< Host identifier (also the status-number offset 0..11; see
                       ///< TalmoDataComResult).
    int32_t id2;       ///< Second host identifier.
    int32_t direction; ///< 0 read, 1 write; anything else makes every reply bad.
    int32_t extra1;    ///< Carried.
    int32_t extra2;    ///< Carried.
    int32_t spare1;    ///< Carried.
    QString regType;   ///< Register type text: "X" "Y" "M" "SM" "S" "T" "C" "D" "SD"
                       ///< "TV" "CV" "32CV" ("D_bit" for AddListOnceReadVar()).
    QString auxText;   ///< Carried for the host.
    int32_t spare2;    ///< Carried.
    int32_t address;   ///< Start address in the driver numbering (AddrStringToInt()).
    int32_t station;   ///< PLC station (the low 8 bits go into the frame).
    int32_t count;     ///< Bits or 16-bit units; bytes once a bit read is normalised.
    int32_t spare3;    ///< Cleared when the driver creates or normalises a variable.
    int32_t spare4;    ///< Likewise.
    QByteArray data;   ///< Values to write: 1 byte per bit, 2 per word (low first), 4 per
                       ///< 32-bit counter (least significant first). A bit write sets
                       ///< the bit only for the value byte 1; any other value, or empty
                       ///< data, resets it. A word write whose data is short sends the
                       ///< missing bytes as zero.
};

/// @brief One request frame.
///
/// ComCommunication() returns a pointer to one; the pointer also addresses
/// #request, the bytes to send, and stays valid until DataCom() removes the
/// frame (good reply or abandonment). The frame is the driver's: the host
/// neither frees nor changes it, and copies what it needs after DataCom()
/// (#var, for instance) before that call.
struct ComFrame {
    QByteArray request;    ///< The bytes to send: STX ... last checksum digit.
    int32_t requestLength; ///< Bytes in request.
    int32_t replyLength;   ///< Bytes of a complete reply: 10 + dataLength.
    int32_t dataOffset;    ///< Index of the first data character in the reply (7 reads, 0
                           ///< writes).
    int32_t dataLength;    ///< Data characters in the reply (0 for writes).
    ComVar var;            ///< Full copy of the variable the frame was built from.
    int32_t reserved1;     ///< Always 0.
    int32_t reserved2;     ///< Always 0.
    int32_t reserved3;     ///< Always 0.
};

/// @brief The host's description of one screen item for ReCreatReadVarList().
struct ComReadItem {
    QString hostText1; ///< The host's own.
    int32_t hostWord2; ///< The host's own.
    QString hostText3; ///< The host's own.
    QString auxText;   ///< Copied into the block's ComVar::auxText.
    QString regType;   ///< Register type text.
    int32_t count;     ///< Bits (bit group) or 16-bit units (words, "32CV").
    int32_t hostWord7; ///< The host's own.
    int32_t address;   ///< Start in the driver numbering.
};

// ---- named values of the interface ----------------------------------------------
// Plain enumerations of int: they add no symbol and change no signature.

/// @brief What DataCom() returns.
///
/// 0 and 1, or a status number: when the request was abandoned after its
/// retries, the result is the base of the last failure plus the status offset,
/// ComVar::id1 of the variable when it is 0..11, else 0 (so 11-22, 41-52,
/// 71-82).
enum TalmoDataComResult : int {
    TalmoRetry = 0,           ///< The reply failed; the same frame is offered again.
    TalmoGood = 1,            ///< Good reply: a read's values are stored, a write acknowledged.
    TalmoBadReplyBase = 11,   ///< Base of "bad reply" (11-22): the expected length, but no
                              ///< ACK at 0, no ETX at n-3, checksum digits wrong (or in
                              ///< lower case), or a variable direction other than 0 and 1.
    TalmoNoReplyBase = 41,    ///< Base of "no reply" (41-52): nothing came (an empty reply).
    TalmoWrongLengthBase = 71 ///< Base of "wrong length" (71-82): not empty, and not the
                              ///< frame's replyLength.
};

/// @brief The last argument of FinishCallBackFn.
enum TalmoFinishResult : int {
    TalmoFinishGood = 1,     ///< Acknowledged (write) or answered (once-read) by a good reply.
    TalmoFinishAbandoned = 2 ///< Abandoned after its retries, never sent (no frame for its
                             ///< type or station), or refused by a full queue.
};

/// @brief Values of ComInfo::writeMode.
enum TalmoWriteMode : int {
    TalmoWriteModeToPlc = 2 ///< The one value with which SetRegisterData() sends writes to the
                            ///< PLC; any other value stores them in the register image only.
};

/// @brief CheckAddrCorrect()'s addrType: how the editor means the address.
enum TalmoAddrType : int {
    TalmoBitAddress = 0, ///< A bit: the bit group "X" "Y" "M" "SM" "S" "T" "C".
    TalmoWordAddress = 1 ///< A word: every other register type text.
};

/// @brief The language of the address tools' texts; any other value: no text.
enum TalmoLanguage : int {
    TalmoChinese = 0, ///< Messages in Chinese.
    TalmoEnglish = 1  ///< Messages in English.
};

/// @brief The host's FinishCallBack: called when a write or once-read job ends.
///
/// Runs on the communication thread, inside ComCommunication() or DataCom(),
/// after the job is settled and with no driver lock held; see
/// @ref talmo_threading "Threading contract" for what it may call and
/// @ref talmo_reports "Reports" for when it is called.
/// @param hostTag ComInfo::hostTag of the bound record.
/// @param id1 ComVar::id1 of the variable (0 for the writes of SetRegisterData()).
/// @param id2 ComVar::id2 of the variable (the start address, in the driver
///            numbering, for the writes of SetRegisterData()).
/// @param result #TalmoFinishGood (1) or #TalmoFinishAbandoned (2).
typedef void (*FinishCallBackFn)(int hostTag, int id1, int id2, int result);
/// @brief The second callback of RegistCallBackFuncIntf(): stored only; the driver never
/// calls it.
typedef void (*AuxCallBackFn)();

/// @brief The driver object.
///
/// One instance lives for as long as the library is loaded; the exports below
/// work on it. Hosts do not create their own.
class Talmo_Vudivoru;

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// ---- set-up -----------------------------------------------------------------

/// @brief Binds the host's record and sets its words 11 and 14 to 0.
///
/// The record is kept by pointer and never freed: it must stay valid until it
/// is unbound (or the library unloaded). Binding null unbinds; see
/// @ref talmo_unbound "Before SetComInfo" for what the calls do then.
/// @param info The record of the link, or null.
TALMO_EXPORT void SetComInfo(ComInfo* info);
/// @brief Stores three host values; nothing in the driver reads them.
/// @param a First value, stored only.
/// @param b Second value, stored only.
/// @param c Third value, stored only.
TALMO_EXPORT void FlashLocalRegister(void* a, void* b, void* c);
/// @brief Stores both callbacks, replacing earlier ones.
/// @param finish The FinishCallBack (FinishCallBackFn); a null one is skipped when a job
///               ends.
/// @param aux Stored only; the driver never calls it.
TALMO_EXPORT void RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux);

// ---- lists --------------------------------------------------------------------

/// @brief Appends a copy to the cyclic read list.
///
/// The copy is read as given (count in bytes for the bit group, in 16-bit
/// units for words and "32CV"), but only where it lies in its area: a part
/// outside is not asked for, and a variable wholly outside its area (or with a
/// count of 0 or less) is never sent: it leaves the list when its turn comes,
/// like one of a type without a read frame.
///
/// Any thread; takes the list lock for the append.
/// @param var The variable (copied); null does nothing and returns 0.
/// @return The list's size (no limit).
TALMO_EXPORT int AddListReadVar(ComVar* var);
/// @brief Appends a copy to the write queue unless it already holds 1024 entries.
///
/// A variable the full queue refuses is reported as failed (result 2) at the
/// next ComCommunication(); see @ref talmo_reports "Reports".
///
/// Any thread; takes the list lock for the append.
/// @param var The variable (copied); null does nothing and returns 0.
/// @param unused Ignored.
/// @return The queue's size.
TALMO_EXPORT int AddListWriteVar(ComVar* var, int unused);
/// @brief Queues one-time reads of the variable, cut into frame-sized blocks.
///
/// The variable is queued whole or not at all. A block that is queued already
/// (same ids, station, type, address and count) is not queued again: the
/// queued one reads it and reports. When the other blocks do not all fit the
/// queue beside what it holds (at most 1024 entries; a variable of more than
/// 1024 blocks never fits), none of them is queued, the size returned is
/// unchanged, and the variable is reported as failed (result 2) at the next
/// ComCommunication(), once.
/// "D_bit" blocks (address and count converted to D words) are read with the
/// "D" word frame and stored in the "D" area (multi-station: under "D"); the
/// frame keeps the text "D_bit", and the host reads the bits from the D words.
/// The blocks follow the rules of ReCreatReadVarList(); a count of 0 or less
/// makes no block.
///
/// Any thread; takes the list lock while it queues the blocks.
/// @param var The variable. The driver normalises it in place: spare3 and
///            spare4 are cleared, in single-station mode station is set to
///            ComInfo::stationNo, and address and count are left as those of
///            the last block it was cut into. Null does nothing and returns 0.
/// @return The once-read queue's size (at most 1024); 0 for a negative address
///         and before SetComInfo().
TALMO_EXPORT int AddListOnceReadVar(ComVar* var);
/// @brief Replaces the cyclic read list with merged read blocks made of the items.
///
/// Items of a type outside the twelve, or with a count of 0 or less, are left
/// out; an item is clipped to the area of its type (the part below 0 and past
/// the last element is never read). "32CV" counts are 16-bit units at a
/// counter address: an item covers counters a to a + ceil(c / 2) - 1 and is
/// cut, merged and stepped in whole counters, with a block limit of
/// ComInfo::maxFrameWords rounded down to an even number (at least 2). The
/// once-read blocks of AddListOnceReadVar() follow the same rules.
///
/// Any thread; the blocks are built before the list lock is taken, and the
/// list is swapped in at once.
/// @param items The screen items; read only.
/// @return The number of blocks; 0 before SetComInfo().
TALMO_EXPORT int ReCreatReadVarList(QList<ComReadItem>& items);

// ---- communication cycle (communication thread only) --------------------------

/// @brief The frame to send next.
///
/// Jobs come in turns: up to five queued writes in a row, then up to five
/// once-reads, then one block of the cyclic read list. The frame stays
/// pending, and is returned again by the next call, until DataCom() removes it.
/// A null does not by itself mean idle: with the cyclic read list empty, the
/// call that ends a turn of five writes (or once-reads) in a row starts no job
/// and returns null, and the next call serves the queues again; only a second
/// null in a row means there is nothing to send.
///
/// Communication thread only. Refusals waiting to be reported, and jobs settled
/// without a frame, are reported here (FinishCallBackFn, no driver lock held).
/// From inside FinishCallBack it does nothing and returns null.
/// @return The pending frame (valid until DataCom() removes it), or null when
///         there is nothing to send, before SetComInfo() and from inside
///         FinishCallBack.
TALMO_EXPORT ComFrame* ComCommunication();
/// @brief Judges the reply to the pending frame.
///
/// On a good reply a read's values are stored in the register image (or the
/// station cache); on a good reply or an abandonment the frame is removed and
/// its ComFrame pointer is no longer valid. A job that ends is reported
/// (FinishCallBackFn) before the call returns, with no driver lock held.
///
/// The link has no sequence numbers and the driver does not interpret the six
/// characters after ACK: a reply is taken as the answer to the pending frame
/// whenever its length fits. Guarding against late replies is the host's:
/// after a time-out, a partial or a bad reply, wait until the line has been
/// quiet for a guard time (several character times, at least 50 ms, at least
/// twice the PLC's usual turnaround) and drop what came before the next
/// request; count bytes that came after a time-out as a late reply and raise
/// the reply time-out to cover that lateness (bounded, never below the
/// configured one); and where the PLC repeats the request's station and
/// command in reply characters 1 to 4, hand a reply whose echo differs to
/// DataCom() as a bad reply (NAK in place of its ACK, for example).
///
/// Communication thread only. From inside FinishCallBack it does nothing and
/// returns 0.
/// @param reply The reply as received, empty when none came; a null pointer
///              counts as an empty reply (no reply).
/// @retval 1 Good (#TalmoGood).
/// @retval 0 Failed and will be retried (#TalmoRetry): the same frame is
///           offered again. Also the result with no frame pending (nothing is
///           changed), before SetComInfo() and from inside FinishCallBack.
/// @retval 11-22 Abandoned, the last failure a bad reply (#TalmoBadReplyBase +
///               id1 when id1 is 0..11, else 11).
/// @retval 41-52 Abandoned, the last failure no reply (#TalmoNoReplyBase + id1
///               when id1 is 0..11, else 41).
/// @retval 71-82 Abandoned, the last failure a wrong length
///               (#TalmoWrongLengthBase + id1 when id1 is 0..11, else 71).
TALMO_EXPORT int DataCom(QByteArray* reply);

// ---- data exchange (any thread) -----------------------------------------------

/// @brief Copies values out of the register image (or the station cache in
/// multi-station mode) into data.
///
/// What data receives, position i for the element address + i (see
/// @ref talmo_areas "Addresses and counts outside an area" for how many
/// positions):
/// - bit group: one byte per bit, 1 set, 0 clear;
/// - word group: two bytes per word, low byte first;
/// - "32CV", single-station: four bytes per counter (count div 2 of them),
///   least significant first;
/// - "32CV", multi-station: two bytes per 16-bit unit, keyed 2 x counter +
///   half.
///
/// A type outside the twelve delivers nothing and leaves data as it was.
/// Single-station: data grows as needed and keeps its bytes beyond those
/// written. Multi-station: data is refilled and ends exactly as long as the
/// values delivered.
///
/// Any thread; takes the image lock, under which the driver also stores each
/// read reply whole: a call sees all of one reply's values or none.
/// @param regType Register type text.
/// @param address Start address in the driver numbering.
/// @param station The station whose values are read in multi-station mode.
/// @param data Receives the values.
/// @param count Elements: bits for the bit group, 16-bit units for the word group
///              and "32CV" (two per counter).
/// @return Always 1.
TALMO_EXPORT int GetRegisterData(const QString& regType, int address, int station, QByteArray& data,
                                 int count);
/// @brief Writes values: queued to the PLC when ComInfo::writeMode is 2, else stored
/// in the register image only.
///
/// Queued variables: bits one per element; words in blocks of
/// ComInfo::maxFrameWords units; "32CV" in blocks of whole counters
/// (maxFrameWords rounded down to an even number of units, at least 2). Each
/// carries id1 = 0 and id2 = its start address in the driver numbering, so
/// FinishCallBack(hostTag, 0, address, r) tells the host which write ended;
/// two pending writes with the same ids are reported once, when the later one
/// ends, and a failure of either is never hidden (see @ref talmo_reports
/// "Reports"). The image shows a queued write's values from the moment its
/// frame is built; while the link is in error, from the moment the queue takes
/// it instead; a write queued while the link was up whose frame is built while
/// it is in error shows them once the PLC acknowledges it. A refused write's
/// values never reach the image.
///
/// Any thread, also from inside FinishCallBack; takes the list lock for each
/// variable it queues and the image lock while it stores values.
/// @param regType Register type text.
/// @param address Start address in the driver numbering.
/// @param station The PLC station in multi-station mode; single-station writes
///                go to ComInfo::stationNo.
/// @param data The values, laid out as for GetRegisterData() (and ComVar::data).
/// @param count Elements, as for GetRegisterData().
/// @return 1 when writeMode is not 2; else the write queue's size after the
///         last variable was offered, 0 when nothing was offered ("X", a type
///         outside the twelve, a count of 0 or less, or no element inside the
///         area); 0 before SetComInfo().
TALMO_EXPORT int SetRegisterData(const QString& regType, int address, int station,
                                 const QByteArray& data, int count);

// ---- address tools (any thread, no driver state) ------------------------------

/// @brief The driver number of an address text.
///
/// "X"/"Y" are octal, "SM"/"SD" minus 9000, "32CV" minus 200, the others
/// decimal. Any thread, no driver state, before SetComInfo() too.
/// @param regType Register type text.
/// @param addrText Address text as written on the panel.
/// @return The address in the driver numbering; negative when the text is no
///         number.
TALMO_EXPORT int AddrStringToInt(const QString& regType, const QString& addrText);
/// @brief Checks an address text for a variable of `length` elements.
///
/// The address passes when its number a is at least 0 and
/// a + max(length, 1) - 1 is at most the highest valid number of the type (511
/// "X"/"Y", 8999 "M"/"D", 255 "SM"/"SD" (texts 9000~9255), 999 "S", 255
/// "T"/"C"/"TV", 199 "CV", 55 "32CV" (texts 200~255)), so every message agrees
/// with the range it states. The checks run in this order: address type, empty
/// text, a space in it, the range of the type, a register type text outside
/// the twelve.
///
/// The messages pass through QCoreApplication::translate() (context
/// "QObject", the Chinese or English text as the source), so a translator the
/// host installs may replace them. Any thread, no driver state, before
/// SetComInfo() too.
/// @param regType Register type text.
/// @param addrText Address text as written on the panel.
/// @param addrValue Receives the address number once the text has passed the
///                  empty and space checks.
/// @param length The number of elements the variable occupies from the address
///               on; 0 and 1 both mean one.
/// @param language 0 Chinese, 1 English (TalmoLanguage); any other: always empty.
/// @param addrType How the editor means the address (TalmoAddrType): 0 a bit
///                 address, which the bit group "X" "Y" "M" "SM" "S" "T" "C"
///                 needs, 1 a word address, which every other text needs; a
///                 mismatch is the first message.
/// @return Empty when the address is acceptable, else a message.
TALMO_EXPORT QString CheckAddrCorrect(const QString& regType, const QString& addrText,
                                      int* addrValue, int length, int language, int addrType);
/// @brief The addresses of `count` copies spaced by `step`.
///
/// Copy k (1 to count) lies at start + k x step. A copy past the highest
/// address of the type gets the highest address; one below the lowest (0, 9000
/// for "SM"/"SD", 200 for "32CV"), which a negative step or start can give,
/// gets the lowest. Either clip makes the result the question. Any thread, no
/// driver state, before SetComInfo() too.
/// @param regType Register type text.
/// @param start Address of the original in the driver numbering.
/// @param count Copies to make; 0 or less makes none.
/// @param step Distance between copies, in elements.
/// @param addrTexts Cleared, then receives the copies' address texts (octal for
///                  "X"/"Y").
/// @param addrNumbers Cleared, then receives the same addresses as numbers in
///                    the numbering of the texts (9000~ for "SM"/"SD", 200~ for
///                    "32CV").
/// @param language 0 Chinese, 1 English (TalmoLanguage); any other: no text.
/// @return A question when an address had to be clipped to the register's
///         limit, else empty (also for a type outside the twelve).
TALMO_EXPORT QString AddrMutilCopy(const QString& regType, int start, int count, int step,
                                   QStringList& addrTexts, QVector<int>& addrNumbers, int language);

} // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif // TALMO_VUDIVORU_H
