// The exports of the driver library a bench program links, in the reference
// host's table (which talmo-host fills from the library it loads).
#ifndef TALMO_BENCH_LINKED_DRIVER_H
#define TALMO_BENCH_LINKED_DRIVER_H

#include "driver_api.h"

namespace talmo::bench {

inline talmo::host::DriverApi linkedDriver() {
    talmo::host::DriverApi api;
    api.SetComInfo = &::SetComInfo;
    api.RegistCallBackFuncIntf = &::RegistCallBackFuncIntf;
    api.ReCreatReadVarList = &::ReCreatReadVarList;
    api.AddListReadVar = &::AddListReadVar;
    api.AddListOnceReadVar = &::AddListOnceReadVar;
    api.ComCommunication = &::ComCommunication;
    api.DataCom = &::DataCom;
    api.GetRegisterData = &::GetRegisterData;
    api.SetRegisterData = &::SetRegisterData;
    api.AddrStringToInt = &::AddrStringToInt;
    api.CheckAddrCorrect = &::CheckAddrCorrect;
    return api;
}

} // namespace talmo::bench

#endif
