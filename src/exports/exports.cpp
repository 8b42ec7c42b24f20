// The C-linkage exports: each forwards to the one driver object. Nothing here
// holds logic; nothing may throw across this boundary (the driver's code does
// not throw, and allocation failure ends the process as it does for the host).
#include "Talmo_Vudivoru.h"

#include "address/address_tools.h"
#include "driver/driver.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
Talmo_Vudivoru theDriver;

} // namespace

extern "C" {

void SetComInfo(ComInfo* info) {
    theDriver.SetComInfo(info);
}

void FlashLocalRegister(void* a, void* b, void* c) {
    theDriver.FlashLocalRegister(a, b, c);
}

void RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux) {
    theDriver.RegistCallBackFuncIntf(finish, aux);
}

int AddListReadVar(ComVar* var) {
    return var ? theDriver.AddListReadVar(*var) : 0;
}

int AddListWriteVar(ComVar* var, int /*unused*/) {
    return var ? theDriver.AddListWriteVar(*var) : 0;
}

int AddListOnceReadVar(ComVar* var) {
    return var ? theDriver.AddListOnceReadVar(*var) : 0;
}

int ReCreatReadVarList(QList<ComReadItem>& items) {
    return theDriver.ReCreatReadVarList(items);
}

ComFrame* ComCommunication() {
    return theDriver.ComCommunication();
}

int DataCom(QByteArray* reply) {
    return theDriver.DataCom(reply ? *reply : QByteArray());
}

int GetRegisterData(QString& regType, int address, int station, QByteArray& data, int count) {
    return theDriver.GetRegisterData(regType, address, station, data, count);
}

int SetRegisterData(QString& regType, int address, int station, const QByteArray& data, int count) {
    return theDriver.SetRegisterData(regType, address, station, data, count);
}

int AddrStringToInt(QString& regType, QString& addrText) {
    return talmo::address::addrStringToInt(regType, addrText);
}

QString CheckAddrCorrect(QString& regType, QString& addrText, int* addrValue, int length,
                         int language, int addrType) {
    return talmo::address::checkAddrCorrect(regType, addrText, addrValue, length, language,
                                            addrType);
}

QString AddrMutilCopy(QString& regType, int start, int count, int step, QStringList& addrTexts,
                      QVector<int>& addrNumbers, int language) {
    return talmo::address::addrMutilCopy(regType, start, count, step, addrTexts, addrNumbers,
                                         language);
}

} // extern "C"
