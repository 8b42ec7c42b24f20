// The C-linkage exports: each forwards to the one driver object and holds no
// logic. Nothing may throw across this boundary: the driver's code throws
// nothing itself, and should Qt fail to allocate (std::bad_alloc) the call
// ends with its "nothing done" result instead.
#include "Talmo_Vudivoru.h"

#include "address/address_tools.h"
#include "driver/driver.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
Talmo_Vudivoru theDriver;

// What DataCom is given for a null reply pointer: no reply.
const QByteArray kNoReply;

// Runs the call and turns any exception into the fallback. Result is deduced from the fallback, so
// its type must be the export's return type.
template <typename Result, typename Call> Result guarded(Result fallback, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return fallback;
    }
}

template <typename Call> void guarded(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

} // namespace

extern "C" {

// This export and the next two run without guarded: they only store pointers, which allocates
// nothing and cannot throw.
void SetComInfo(ComInfo* info) {
    theDriver.SetComInfo(info);
}

void FlashLocalRegister(void* a, void* b, void* c) {
    theDriver.FlashLocalRegister(a, b, c);
}

void RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux) {
    theDriver.RegistCallBackFuncIntf(finish, aux);
}

// A null variable gives 0. An added one gives at least 1, as the result is the list's new size.
int AddListReadVar(ComVar* var) {
    return guarded(0, [&] { return var ? theDriver.AddListReadVar(*var) : 0; });
}

// The second parameter is ignored. A refused variable still gives the full queue's length, not 0.
int AddListWriteVar(ComVar* var, int /*unused*/) {
    return guarded(0, [&] { return var ? theDriver.AddListWriteVar(*var) : 0; });
}

// The driver works on the host's own variable, so its changes to station, address and count reach
// the host.
int AddListOnceReadVar(ComVar* var) {
    return guarded(0, [&] { return var ? theDriver.AddListOnceReadVar(*var) : 0; });
}

int ReCreatReadVarList(QList<ComReadItem>& items) {
    return guarded(0, [&] { return theDriver.ReCreatReadVarList(items); });
}

// The cast is needed: a bare nullptr would make Result std::nullptr_t, to which a ComFrame pointer
// does not convert.
ComFrame* ComCommunication() {
    return guarded(static_cast<ComFrame*>(nullptr), [] { return theDriver.ComCommunication(); });
}

int DataCom(QByteArray* reply) {
    // Both arms are lvalues: the host's reply is passed on, not copied.
    return guarded(0, [&] { return theDriver.DataCom(reply != nullptr ? *reply : kNoReply); });
}

// The fallback is 1 because the driver's own call returns 1 in every case.
int GetRegisterData(const QString& regType, int address, int station, QByteArray& data, int count) {
    return guarded(
        1, [&] { return theDriver.GetRegisterData(regType, address, station, data, count); });
}

int SetRegisterData(const QString& regType, int address, int station, const QByteArray& data,
                    int count) {
    return guarded(
        0, [&] { return theDriver.SetRegisterData(regType, address, station, data, count); });
}

int AddrStringToInt(const QString& regType, const QString& addrText) {
    return guarded(-1, [&] { return talmo::address::addrStringToInt(regType, addrText); });
}

QString CheckAddrCorrect(const QString& regType, const QString& addrText, int* addrValue,
                         int length, int language, int addrType) {
    return guarded(QString(), [&] {
        return talmo::address::checkAddrCorrect(regType, addrText, addrValue, length, language,
                                                addrType);
    });
}

// The two lists are captured by reference, so whatever was put into them before an exception stays
// there.
QString AddrMutilCopy(const QString& regType, int start, int count, int step,
                      QStringList& addrTexts, QVector<int>& addrNumbers, int language) {
    return guarded(QString(), [&] {
        return talmo::address::addrMutilCopy(regType, start, count, step, addrTexts, addrNumbers,
                                             language);
    });
}

} // extern "C"
