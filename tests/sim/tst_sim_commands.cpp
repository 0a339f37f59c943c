// The command table in simulator mode and the set-up of a prepared unit.

#include "dfu/command.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestSimCommands : public QObject {
    Q_OBJECT

private:
    std::map<DFU::CmdID, DFU::Command> saved_commands;
    QString saved_path;

    static QString script() { return simulator::entry(); }

private slots:
    void init()
    {
        saved_commands = DFU::commands;
        saved_path = DFU::Command::path;
    }

    void cleanup()
    {
        DFU::commands = saved_commands;
        DFU::Command::path = saved_path;
        // prepared_config points this at a directory that is deleted when the row ends, so the
        // variable must not outlive the row.
        qunsetenv("DFU_UTIL_SIM_STATE");
    }

    void path_is_absolute_directory_and_name()
    {
        const QString dir = simulator::dfu_util_path("");
        // An empty name yields the bare directory, and its trailing slash is what makes plain
        // joining with a file name work.
        QVERIFY(dir.endsWith('/'));
        QVERIFY(QDir::isAbsolutePath(dir));
        QCOMPARE(simulator::dfu_util_path("x.sh"), dir + "x.sh");
        QVERIFY(QFileInfo(script()).isExecutable());
    }

    void rewritten_table_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("args");
        // The loop uses id itself as the index into preset, names and rows, so all three must keep
        // the order of DFU::CmdID. Ids 3 and 4 share the simulator name upload_FW, hence the
        // separate row titles.
        const QStringList preset[] = {
            {"-V"},
            {"-d", ",0483:df11", "-l"},
            {"-d", ",0483:df11", "-a", "2", "-s", "0x1FFF7800:512", "-U"},
            {"-d", ",0483:df11", "-a", "0", "-s", "0x08000000:2048", "-U"},
            {"-d", ",0483:df11", "-a", "0"},
            {"-d", ",0483:df11", "-a", "0", "-s", "0x08000000:leave", "-D"},
            {},
        };
        const char *names[] = {"version", "list", "upload_OTP", "upload_FW", "upload_FW",
                               "download_FW", "setup_prepared_config"};
        const char *rows[] = {"version", "list", "upload_OTP", "upload_FW_info", "upload_FW",
                              "download_FW", "setup_prepared_config"};
        for (int id = DFU::version; id <= DFU::setup_prepared_config; ++id) {
            const QStringList head{"--dfu-util-command", names[id]};
            QTest::addRow("normal %s", rows[id])
                << int(simulator::normal) << id << head + preset[id];
            QTest::addRow("fast %s", rows[id])
                << int(simulator::fast_progress) << id
                << head + QStringList{"--fast-progress"} + preset[id];
        }
    }

    // Every entry runs the script with the simulator name of its command in
    // front of the preset arguments; the path stays out of it.
    void rewritten_table()
    {
        QFETCH(int, setup);
        QFETCH(int, id);
        QFETCH(QStringList, args);
        // Emptied first, so the last check shows that the set-up itself puts nothing there.
        DFU::Command::path.clear();
        simulator::setup_for_simulated_dfu_util(simulator::Setup(setup));
        QCOMPARE(DFU::commands.size(), std::size_t(7));
        const DFU::Command &command = DFU::commands.at(DFU::CmdID(id));
        QCOMPARE(command.program, script());
        QCOMPARE(command.args, args);
        QVERIFY(DFU::Command::path.isEmpty());
    }

    void prepared_config_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("known") << "no_unit" << 0 << QStringList();
        QTest::newRow("unknown")
            << "no_such_unit" << 2
            << QStringList{"Failed to setup simulation config  \"no_such_unit\" with code 2"};
        // A name that would leave the configuration directory is refused.
        QTest::newRow("path")
            << "../configs/no_unit" << 2
            << QStringList{"Failed to setup simulation config  \"../configs/no_unit\" with code 2"};
    }

    void prepared_config()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(QStringList, log);
        QTemporaryDir state;
        QVERIFY(state.isValid());
        // Must be set before the configuration is loaded, because it decides where the state file
        // checked at the end is written.
        qputenv("DFU_UTIL_SIM_STATE", state.path().toLocal8Bit());
        simulator::setup_for_simulated_dfu_util(simulator::fast_progress);

        // The filter on the message start keeps unrelated log lines out of the comparison; the
        // known row expects an empty list.
        LogCapture capture;
        QCOMPARE(simulator::sim_setup_prepared_config(config), code);
        QCOMPARE(capture.starting_with("Failed to setup"), log);
        if (code == 0)
            QVERIFY(QFileInfo::exists(state.filePath("state")));
    }
};

QTEST_GUILESS_MAIN(TestSimCommands)
#include "tst_sim_commands.moc"
