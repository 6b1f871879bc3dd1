#include "look/brand.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace tamsel::Brand {

namespace {

Q_LOGGING_CATEGORY(lcBrand, "tamsel.brand", QtFatalMsg) // off unless a logging rule turns it on

// Families as the font files name them; registration confirms them.
QString antonFamily = QStringLiteral("Anton");
QString hankenFamily = QStringLiteral("Hanken Grotesk");

// Registers one WOFF2 file of the resources; the families it holds, none when it failed.
QStringList registerFile(const QString& file) {
    const QString path = QStringLiteral(":/fonts/") + file;
    if (!QFile::exists(path)) {
        qCWarning(lcBrand) << "font file missing from the build:" << file;
        return {};
    }
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) {
        qCWarning(lcBrand) << "font file could not be registered:" << file;
        return {};
    }
    return QFontDatabase::applicationFontFamilies(id);
}

} // namespace

void registerFonts() {
    // Anton, then the three weights of Hanken Grotesk that stand for its named styles.
    const QStringList anton = registerFile(QStringLiteral("anton-latin-400-normal.woff2"));
    if (!anton.isEmpty())
        antonFamily = anton.first();
    for (const char* weight : {"400", "500", "600"}) {
        const QStringList hanken =
            registerFile(QStringLiteral("hanken-grotesk-latin-%1-normal.woff2").arg(QLatin1String(weight)));
        if (!hanken.isEmpty())
            hankenFamily = hanken.first();
    }
}

QFont font(const QString& name, qreal size) {
    QFont font = QGuiApplication::font();
    if (name == u"Anton-Regular") {
        font.setFamilies({antonFamily});
        font.setWeight(QFont::Normal);
    } else if (name.startsWith(u"HankenGrotesk-Regular")) {
        font.setFamilies({hankenFamily});
        font.setWeight(name.endsWith(u"_SemiBold") ? QFont::DemiBold
                       : name.endsWith(u"_Medium") ? QFont::Medium
                                                   : QFont::Normal);
    }
    font.setPixelSize(std::max(1, qRound(size)));
    return font;
}

} // namespace tamsel::Brand
