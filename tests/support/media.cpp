#include "media.h"

#include <QDebug>
#include <QProcess>

namespace tamsel::test {

std::optional<QString> runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(' ') << "failed:" << process.readAllStandardError();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool makeFragmentedMovie(const QString& path, double seconds, bool sound, const QString& size, int kbps) {
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30"};
    if (sound)
        args << "-f"
             << "lavfi"
             << "-i"
             << "sine=frequency=440:sample_rate=48000";
    args << "-t" << QString::number(seconds) << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-g"
         << "30"
         << "-pix_fmt"
         << "yuv420p";
    if (kbps > 0) {
        const QString rate = QString::number(kbps) + "k";
        args << "-b:v" << rate << "-minrate" << rate << "-maxrate" << rate << "-bufsize"
             << QString::number(kbps / 2) + "k"
             << "-x264-params"
             << "nal-hrd=cbr";
    }
    if (sound)
        args << "-c:a"
             << "aac"
             << "-ac"
             << "1";
    args << "-movflags"
         << "+frag_keyframe+empty_moov+default_base_moof" << path;
    return runTool("ffmpeg", args).has_value();
}

double probedDuration(const QString& path) {
    // The end of the last video packet: what a player can show.
    const QString out = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=pts_time,duration_time", "-of", "csv=p=0", path})
                            .value_or(QString());
    double end = -1;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(',');
        if (f.size() >= 2)
            end = std::max(end, f[0].toDouble() + f[1].toDouble());
    }
    return end;
}

bool decodesCleanly(const QString& path) {
    QProcess process;
    process.start("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
    if (!process.waitForFinished(120'000))
        return false;
    const QByteArray errors = process.readAllStandardError();
    if (!errors.isEmpty())
        qWarning().noquote() << errors;
    return process.exitCode() == 0 && errors.isEmpty();
}

} // namespace tamsel::test
