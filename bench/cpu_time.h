#pragma once

// CPU time for the benchmarks' figures: of this process, of its children, or of another process.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/resource.h>
#include <unistd.h>

// User plus system CPU time in seconds of this process (RUSAGE_SELF) or of its children that have
// ended and been waited for (RUSAGE_CHILDREN).
inline double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU time in seconds of a /proc stat file: /proc/<pid>/stat of a process, or
// /proc/<pid>/task/<tid>/stat of one thread. 0 when it cannot be read.
inline double statCpuSeconds(const QString& statPath) {
    QFile file(statPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' '); // field 3 onwards
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// User plus system CPU time in seconds the running process `pid` has used so far, from /proc; 0
// when it cannot be read.
inline double processCpuSeconds(qint64 pid) {
    return statCpuSeconds(QStringLiteral("/proc/%1/stat").arg(pid));
}
