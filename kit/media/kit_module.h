#pragma once

#include <QString>

namespace tamsel {

// Opens one of the kit's loadable modules: a library of parts that the programs load only when
// they first need them, so that a process which never uses them (the tray application at rest)
// maps none of what they link. The modules live beside the kit's own library, in a build (the
// kit's build folder) as once installed (lib/<triplet>/tamsel). Opened once, never closed (what
// a module made may outlive its users); a module loaded before answers the same handle.
// Answers the dlopen() handle, or null with the reason (dlerror's words) in `error`. Any thread.
void* openKitModule(const QString& fileName, QString* error);

} // namespace tamsel
