// The whole program in real-device mode (offscreen, log window option)
// against the emulated unit, through its own extracted dfu-util: the install
// click is driven in-process by the program driver, which prints what the
// window shows on entering each state. Runs inside the guest only.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "frame/program/window_trace.h"

class TestProgramUnit : public QObject {
    Q_OBJECT

    const QString vu = qEnvironmentVariable("VU_DIR");

private slots:
    void initTestCase()
    {
        if (vu.isEmpty())
            QSKIP("runs inside the virtual-unit guest (VU_DIR)");
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("road");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("format");

        QTest::newRow("older revision is upgraded and verified")
            << "older_revision" << "B2>click;B6>key:Q"
            << QStringList{"B1", "B2", "B3", "B1", "B4", "B6"} << false
            << "Done. Disconnect USB cable.";
        QTest::newRow("corrupting write ends in B7, upgrade possible again")
            << "write_corrupts" << "B2>click;B7>key:Q"
            << QStringList{"B1", "B2", "B3", "B1", "B4", "B7"} << true << "";
    }

    void upgrade()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, script);
        QFETCH(QStringList, road);
        QFETCH(bool, button);
        QFETCH(QString, format);

        QProcess unit;
        unit.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        unit.start(vu + "/bin/vunit_bootloader",
                   {vu + "/scenarios/" + scenario + ".conf", "--firmware", vu + "/firmware.bin"});
        QString events;
        auto count = [&](const QString& event) {
            events += QString::fromUtf8(unit.readAllStandardOutput());
            return events.split('\n').count(event);
        };
        QTRY_VERIFY_WITH_TIMEOUT(count("ready") == 1, 30000);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LUMETRA_DRIVE", script);
        env.insert("TMPDIR", tmp.path());
        program.setProcessEnvironment(env);
        program.start(vu + "/bin/program_driver", {"-S", "-l"});
        QVERIFY(program.waitForStarted());
        // With the event loop running, so that the unit's events are read meanwhile.
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 240000);
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        const QString err = QString::fromUtf8(program.readAllStandardError());
        const int left = count("left"), ready = count("ready");
        unit.terminate();
        unit.waitForFinished(15000);

        const QList<WindowState> states = window_states(out);
        if (names(states) != road)
            qWarning().noquote() << "--- program output:\n" << out << "\n--- log:\n" << err;
        QCOMPARE(names(states), road);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // The write went through the extracted dfu-util, and the unit really
        // left the bus and came back in its boot loader.
        QVERIFY(err.contains("/dfu-util\" (\"-d\", \"0483\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\", \"-D\", "));
        QVERIFY(err.contains("Info: Result of execution test: status was ok and output: \"as expected\""));
        QCOMPARE(left, 1);
        QCOMPARE(ready, 2);

        QCOMPARE(states[1].status, status_text("Connected to a Vanta-7 with firmware version C2"));
        QVERIFY(states[1].button);
        QCOMPARE(states[2].format, QString("Upgrading firmware"));
        const WindowState& last = states.last();
        QCOMPARE(last.status, status_text("Connected to a Vanta-7 with firmware version C3"));
        QCOMPARE(last.button, button);
        QCOMPARE(last.bar, !format.isEmpty());
        if (!format.isEmpty()) {
            QCOMPARE(last.format, format);
            QCOMPARE(last.value, 100);
        }
        // The working directory went away with the program.
        const QStringList leftovers =
            QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestProgramUnit)
#include "tst_program_unit.moc"
