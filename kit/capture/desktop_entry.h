#pragma once

#include <QString>

namespace tamsel {

// The name people know an application by, from its window class: the Name of the desktop entry
// (in the applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS) whose StartupWMClass is the
// class, else whose file name is the class (letter case aside); the class itself when no entry
// matches. Reads files; any thread.
QString applicationName(const QString& windowClass);

} // namespace tamsel
