// The driver as the host sees it: a library loaded at run time whose exports
// are resolved by name, the way an HMI loads its drivers. The host never links
// the driver; everything it calls goes through this table of function
// pointers, so tests can also fill the table with fakes.
#ifndef TALMO_HOST_DRIVER_API_H
#define TALMO_HOST_DRIVER_API_H

#include "Talmo_Vudivoru.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <memory>

namespace talmo::host {

// The exports the host uses. The types come from the public header's
// declarations; decltype does not reference the functions themselves.
struct DriverApi {
    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::AddListReadVar) AddListReadVar = nullptr;
    decltype(&::AddListOnceReadVar) AddListOnceReadVar = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::SetRegisterData) SetRegisterData = nullptr;
    decltype(&::AddrStringToInt) AddrStringToInt = nullptr;
    decltype(&::CheckAddrCorrect) CheckAddrCorrect = nullptr;
};

// The base name of the driver library, without prefix or suffix.
inline constexpr const char* kDriverBaseName = "Talmo_Vudivoru";

// A loaded driver library and its resolved exports. The library stays loaded
// for the life of this object and is not unloaded afterwards: the driver's one
// object lives as long as the process.
class LoadedDriver {
public:
    // Loads the library at `path` (a file, or a directory that holds it) and
    // resolves every export of DriverApi. Returns null with *error set when the
    // library cannot be loaded, is built against another Qt, or lacks an export.
    static std::unique_ptr<LoadedDriver> load(const QString& path, QString* error);

    // Where the host looks when no --driver is given, in order: next to the
    // executable, the build tree's library directory, ../lib and ../lib64
    // beside the executable's directory, and the install prefix.
    static QStringList defaultLocations();

    // Tries defaultLocations() in order; the error names every place tried.
    static std::unique_ptr<LoadedDriver> loadDefault(QString* error);

    const DriverApi& api() const { return api_; }
    QString fileName() const { return library_->fileName(); }

private:
    LoadedDriver() = default;
    std::unique_ptr<QLibrary> library_;
    DriverApi api_;
};

} // namespace talmo::host

#endif
