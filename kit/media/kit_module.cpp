#include "media/kit_module.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace tamsel {

namespace {

// The folder of the library this function is in (the kit's), as the dynamic linker found it.
QString kitFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&kitFolder), &info) || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

} // namespace

void* openKitModule(const QString& fileName, QString* error) {
    const QString folder = kitFolder();
    if (folder.isEmpty()) {
        if (error)
            *error = QStringLiteral("the folder of the kit's library is unknown");
        return nullptr;
    }
    // An absolute path: the dynamic linker looks nowhere else (no LD_LIBRARY_PATH, no system folders).
    void* handle =
        dlopen(QFile::encodeName(folder + QLatin1Char('/') + fileName).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error)
        *error = QString::fromLocal8Bit(dlerror());
    return handle;
}

} // namespace tamsel
