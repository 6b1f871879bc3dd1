#pragma once

// Test movies made by the ffmpeg command from lavfi sources, so no binary fixture is needed.

#include <QString>
#include <QStringList>

#include <optional>

namespace tamsel::test {

// Writes a fragmented MP4 of `seconds` (H.264 test picture, a fragment per second; with a sine
// tone as AAC unless `sound` is false), at a constant `kbps` when given. Answers false (with a
// warning) when ffmpeg fails.
bool makeFragmentedMovie(const QString& path, double seconds, bool sound = true,
                         const QString& size = "320x240", int kbps = 0);

// Runs a media tool and answers its standard output; none when it could not run or failed.
std::optional<QString> runTool(const QString& program, const QStringList& arguments);

// The duration in seconds that ffprobe reads from the file's packets; -1 when it cannot.
double probedDuration(const QString& path);

// True when ffmpeg decodes the whole file without a single error message.
bool decodesCleanly(const QString& path);

} // namespace tamsel::test
