#pragma once

// A process's memory as Linux reports it under /proc: for the benchmarks' figures and the tests
// that bound a program's memory.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace tamsel::test {

// A size line of /proc/<pid>/status ("VmHWM:", "VmRSS:"; given there in kB), in bytes; -1 when it
// cannot be read.
inline qint64 processStatusBytes(qint64 pid, const char* key) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const auto& line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Resets the peak resident size (VmHWM) of process `pid` to its current size; does nothing when
// the process is not ours to change.
inline void resetPeakResident(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

} // namespace tamsel::test
