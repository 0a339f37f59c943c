#pragma once
// This run's log, kept in a file of the user's for whoever asks for it after
// the window has closed: one file per run, named by the time it started, the
// newest few kept. A thread of its own writes the lines, so that logging
// never waits for the disk.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "frame/support_misc.h"

namespace log_file {

// How many log files of past and present runs stay in the folder.
constexpr int kept_files = 20;

struct Folder {
    QString path;  // empty when there is none
    QString error; // then why, e.g. "HOME is not set"
};

// Where the log files go: on Windows "lumetra-upgrade" in the local
// application data folder; elsewhere in $XDG_STATE_HOME (when it is an
// absolute path) or ~/.local/state. A home that is not set or is the root
// directory is no place for them.
Folder folder_for(support_misc::Platform platform, const QString &xdg_state_home, const QString &home,
                  const QString &local_app_data);
// The same for this program and this environment.
Folder folder();

// "lumetra-upgrade-YYYYMMDD-HHMMSS.txt" for a run started at `start`; a
// second file of the same second gets "-2" before the extension, and so on.
QString file_name(const QDateTime &start, int number = 1);

// The first line of a log written out: its day and the local time zone.
QString header(const QDate &day, const QDateTime &now);

// The paragraph a message makes in the log window and in the file; empty for
// a type that is not shown.
QString paragraph(QtMsgType type, const QString &msg);

// Creates a new log file in the folder (made if missing), starts the writer
// and removes the oldest log files beyond kept_files (in the writer's
// thread). Empty on success, else why no file is kept.
QString start(const Folder &folder, const QDateTime &now = QDateTime::currentDateTime());

// The open file's full path; empty when none is written.
QString path();

// Queues one message for the file. From any thread, also from inside a
// message handler; never waits for the disk. Nothing happens when no file
// is open, or once a write has failed.
void add(QtMsgType type, const QString &msg);

// Waits at most timeout_ms until everything added so far is written; true
// when it is.
bool flush(int timeout_ms);

// Writes what is queued, ends the writer and closes the file.
void stop();

} // namespace log_file
