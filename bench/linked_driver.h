// The exports of the linked driver library in the reference host's table, for
// the benchmark programs that run the host's code on the library.
#ifndef TALMO_BENCH_LINKED_DRIVER_H
#define TALMO_BENCH_LINKED_DRIVER_H

#include "driver_api.h"

#include <Talmo_Vudivoru.h>

namespace talmo::bench {

inline host::DriverApi linkedDriver() {
    host::DriverApi api;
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
