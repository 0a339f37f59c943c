// The product typeface from the resources as the application's default font.

#include "gui/fonts.h"

#include "helpers/log_capture.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QtTest>

// Checks the default font taken from the resources, in slots that run in the order declared within
// one process. The first slot needs the font not yet loaded and loads it; the later two build on
// the state it leaves.
class TstFonts : public QObject {
    Q_OBJECT
private slots:
    void setup_sets_the_default_font();
    void loads_once();
    void failures();
};

void TstFonts::setup_sets_the_default_font()
{
    QVERIFY(support::lumetra_font_name.isEmpty());
    LogCapture log;
    support::setup_fonts();

    const QString family = support::lumetra_font_name;
    QVERIFY(!family.isEmpty());
    QCOMPARE(log.lines(), QStringList("Load/set default font: \"" + family + "\""));
    QCOMPARE(log.entries().front().type, QtInfoMsg);
    QCOMPARE(QGuiApplication::font().family(), family);
    QCOMPARE(QGuiApplication::font().pointSize(), 11);
    QVERIFY(!QGuiApplication::font().italic());

    // Both faces belong to the family: a bold face is there, not synthesized.
    QVERIFY(QFontDatabase().styles(family).size() >= 2);
}

void TstFonts::loads_once()
{
    // A second load has to return the stored name, add no family and log nothing.
    const QStringList families = QFontDatabase().families();
    LogCapture log;
    QCOMPARE(support::load_lumetra_fonts(), support::lumetra_font_name);
    QCOMPARE(QFontDatabase().families(), families);
    QVERIFY(log.lines().isEmpty());
}

void TstFonts::failures()
{
    const QFont before = QGuiApplication::font();
    LogCapture log;
    // An empty family name must leave the application's font as it is.
    support::set_default_font(QString());
    QCOMPARE(QGuiApplication::font(), before);

    // QString() equals an empty string too, so a null and an empty result both pass.
    QCOMPARE(support::load_font(":resources/no-such-font.otf"), QString());
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList("Unable to load font from  \":resources/no-such-font.otf\""));
}

QTEST_MAIN(TstFonts)
#include "tst_fonts.moc"
