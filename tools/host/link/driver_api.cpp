#include "driver_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

namespace talmo::host {

namespace {

// The file names a directory may hold the driver under: the development link
// first, then the run-time name of major version 1.
QStringList libraryFileNames() {
#if defined(Q_OS_WIN)
    return {QStringLiteral("Talmo_Vudivoru.dll")};
#elif defined(Q_OS_MACOS)
    return {QStringLiteral("libTalmo_Vudivoru.dylib"), QStringLiteral("libTalmo_Vudivoru.1.dylib")};
#else
    return {QStringLiteral("libTalmo_Vudivoru.so"), QStringLiteral("libTalmo_Vudivoru.so.1")};
#endif
}

// A directory is searched for the library; a file is taken as it is.
QString resolveLibraryFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir()) {
        return info.absoluteFilePath();
    }
    const QDir dir(info.absoluteFilePath());
    for (const QString& name : libraryFileNames()) {
        if (dir.exists(name)) {
            return dir.absoluteFilePath(name);
        }
    }
    return dir.absoluteFilePath(libraryFileNames().constFirst());
}

// The driver passes QString and QByteArray values across its boundary, so it
// must use this host's QtCore. A driver built against the other major version
// drags that QtCore into the process; that is detected after loading.
QString foreignQtCoreLoaded() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const char* other = QT_VERSION_MAJOR == 6 ? "libQt5Core.so.5" : "libQt6Core.so.6";
    if (void* handle = dlopen(other, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(handle);
        return QString::fromLatin1(other);
    }
#endif
    return {};
}

template <typename Fn>
bool resolveInto(QLibrary& library, const char* name, Fn& slot, QStringList& missing) {
    slot = reinterpret_cast<Fn>(library.resolve(name));
    if (!slot) {
        missing << QString::fromLatin1(name);
    }
    return slot != nullptr;
}

} // namespace

std::unique_ptr<LoadedDriver> LoadedDriver::load(const QString& path, QString* error) {
    const QString file = resolveLibraryFile(path);
    if (!QFileInfo::exists(file)) {
        *error = QStringLiteral("driver library not found: %1").arg(file);
        return nullptr;
    }
    const QString foreignBefore = foreignQtCoreLoaded();
    auto library = std::make_unique<QLibrary>(file);
    if (!library->load()) {
        *error = QStringLiteral("cannot load the driver library %1: %2")
                     .arg(file, library->errorString());
        return nullptr;
    }
    const QString foreign = foreignQtCoreLoaded();
    if (foreignBefore.isEmpty() && !foreign.isEmpty()) {
        *error = QStringLiteral("the driver library %1 is built against another Qt (it loads %2); "
                                "this host uses Qt %3")
                     .arg(file, foreign, QString::fromLatin1(qVersion()));
        return nullptr; // not unloaded: its start-up code has already run
    }

    std::unique_ptr<LoadedDriver> driver(new LoadedDriver);
    DriverApi& api = driver->api_;
    QStringList missing;
    resolveInto(*library, "SetComInfo", api.SetComInfo, missing);
    resolveInto(*library, "RegistCallBackFuncIntf", api.RegistCallBackFuncIntf, missing);
    resolveInto(*library, "ReCreatReadVarList", api.ReCreatReadVarList, missing);
    resolveInto(*library, "AddListReadVar", api.AddListReadVar, missing);
    resolveInto(*library, "AddListOnceReadVar", api.AddListOnceReadVar, missing);
    resolveInto(*library, "ComCommunication", api.ComCommunication, missing);
    resolveInto(*library, "DataCom", api.DataCom, missing);
    resolveInto(*library, "GetRegisterData", api.GetRegisterData, missing);
    resolveInto(*library, "SetRegisterData", api.SetRegisterData, missing);
    resolveInto(*library, "AddrStringToInt", api.AddrStringToInt, missing);
    resolveInto(*library, "CheckAddrCorrect", api.CheckAddrCorrect, missing);
    if (!missing.isEmpty()) {
        *error = QStringLiteral("%1 is not a usable %2 driver: missing export%3 %4")
                     .arg(file, QString::fromLatin1(kDriverBaseName),
                          missing.size() > 1 ? QStringLiteral("s") : QString(),
                          missing.join(QStringLiteral(", ")));
        library->unload();
        return nullptr;
    }
    driver->library_ = std::move(library);
    return driver;
}

QStringList LoadedDriver::defaultLocations() {
    const QString exeDir = QCoreApplication::applicationDirPath();
    QStringList dirs{exeDir, QDir::cleanPath(exeDir + QStringLiteral("/../lib")),
                     QDir::cleanPath(exeDir + QStringLiteral("/../lib64")),
                     QDir::cleanPath(exeDir + QStringLiteral("/../../src"))};
#if defined(TALMO_HOST_INSTALL_LIBDIR)
    dirs << QStringLiteral(TALMO_HOST_INSTALL_LIBDIR);
#endif
    dirs.removeDuplicates();
    return dirs;
}

std::unique_ptr<LoadedDriver> LoadedDriver::loadDefault(QString* error) {
    QStringList tried;
    for (const QString& dir : defaultLocations()) {
        const QString file = resolveLibraryFile(dir);
        if (!QFileInfo::exists(file)) {
            tried << dir;
            continue;
        }
        // A library that is present but unusable is reported as such: picking
        // a different one silently would hide the problem.
        return load(file, error);
    }
    *error = QStringLiteral("driver library %1 not found; looked in %2 (use --driver PATH)")
                 .arg(libraryFileNames().constFirst(), tried.join(QStringLiteral(", ")));
    return nullptr;
}

} // namespace talmo::host
