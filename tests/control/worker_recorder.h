#pragma once
// Records every signal of a device worker in emission order, in the worker's
// own thread (direct connections), with the snapshot of sig_DevConn and the
// texts and codes of the reports that carry them. Progress steps are counted,
// not recorded (there are hundreds). Destroy the worker before its recorder.

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QVector>

#include "control/sm_a.h"

class WorkerRecorder {
public:
    struct Event {
        QString name;
        qint64 ms = 0;          // since the recorder was attached
        DFU::DeviceInfo info;   // sig_DevConn
        QString text;           // sig_DevConn: the serial; sig_DeviceError and the failures: the message
        int code = 0;           // sig_FwDownloadFailed: the failure; sig_CommandDropped: the reason;
                                // sig_FwUploadFailed: 1 when local
    };

    void attach(SM_A *worker)
    {
        clock.start();
        const struct {
            void (SM_A::*signal)();
            const char *name;
        } plain[] = {
            {&SM_A::sig_NoDevConn, "NoDevConn"},
            {&SM_A::sig_scanning, "scanning"},
            {&SM_A::sig_readingInfo, "readingInfo"},
            {&SM_A::sig_FwDownloading, "FwDownloading"},
            {&SM_A::sig_FwDownloaded, "FwDownloaded"},
            {&SM_A::sig_WriteStarted, "WriteStarted"},
            {&SM_A::sig_FwWritten, "FwWritten"},
            {&SM_A::sig_FwUploading, "FwUploading"},
            {&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers"},
            {&SM_A::sig_FwUploadedMatches, "FwUploadedMatches"},
            {&SM_A::sig_A0_entered, "A0"},
            {&SM_A::sig_A1_entered, "A1"},
            {&SM_A::sig_A2_entered, "A2"},
            {&SM_A::sig_A3_entered, "A3"},
            {&SM_A::sig_A4_entered, "A4"},
            {&SM_A::sig_A5_entered, "A5"},
            {&SM_A::sig_A6_entered, "A6"},
            {&SM_A::sig_A7_entered, "A7"},
        };
        for (const auto &s : plain) {
            const QString name = QString::fromLatin1(s.name);
            QObject::connect(worker, s.signal, worker, [this, name] { add({name, 0, {}, {}, 0}); },
                             Qt::DirectConnection);
        }
        QObject::connect(worker, &SM_A::sig_DevConn, worker,
                         [this](DFU::DeviceInfo info, QString serial) {
                             add({"DevConn", 0, info, serial, 0});
                         },
                         Qt::DirectConnection);
        QObject::connect(worker, &SM_A::sig_DeviceError, worker,
                         [this](QString message) { add({"DeviceError", 0, {}, message, 0}); },
                         Qt::DirectConnection);
        QObject::connect(worker, &SM_A::sig_FwDownloadFailed, worker,
                         [this](int failure, QString message) { add({"FwDownloadFailed", 0, {}, message, failure}); },
                         Qt::DirectConnection);
        QObject::connect(worker, &SM_A::sig_CommandDropped, worker,
                         [this](int command, int reason) {
                             add({"CommandDropped", 0, {}, QString::number(command), reason});
                         },
                         Qt::DirectConnection);
        QObject::connect(worker, &SM_A::sig_FwUploadFailed, worker,
                         [this](QString message, bool local) { add({"FwUploadFailed", 0, {}, message, local ? 1 : 0}); },
                         Qt::DirectConnection);
        QObject::connect(worker, &SM_A::sig_Progress, worker,
                         [this](int phase, qint64 done, qint64 total, int, bool ended) {
                             {
                                 QMutexLocker lock(&mutex);
                                 progress.append({phase, done, total, ended});
                             }
                             // The end of a phase takes its place among the events.
                             if (ended)
                                 add({"PhaseEnded", 0, {}, QString::number(phase), phase});
                         },
                         Qt::DirectConnection);
    }

    QVector<Event> events() const
    {
        QMutexLocker lock(&mutex);
        return recorded;
    }

    struct Step {
        int phase;
        qint64 done;
        qint64 total;
        bool ended;
    };
    QVector<Step> steps() const
    {
        QMutexLocker lock(&mutex);
        return progress;
    }
    // Where the next progress step will be recorded.
    int steps_size() const
    {
        QMutexLocker lock(&mutex);
        return progress.size();
    }

    int size() const
    {
        QMutexLocker lock(&mutex);
        return recorded.size();
    }

    // Names from index `from` on; without the step, scanning and phase-end
    // signals when `reports_only`, which leaves what a receiver acts on.
    QStringList names(int from = 0, bool reports_only = false) const
    {
        QStringList list;
        const QVector<Event> all = events();
        for (int i = from; i < all.size(); ++i) {
            const QString &n = all[i].name;
            if (reports_only && (n == "scanning" || n == "PhaseEnded" || (n.size() == 2 && n.startsWith('A'))))
                continue;
            list << n;
        }
        return list;
    }

    int count(const QString &name, int from = 0) const { return names(from).count(name); }

    // The last event of that name, or an empty one.
    Event last(const QString &name) const
    {
        const QVector<Event> all = events();
        for (int i = all.size() - 1; i >= 0; --i)
            if (all[i].name == name)
                return all[i];
        return {};
    }

private:
    void add(Event e)
    {
        QMutexLocker lock(&mutex);
        e.ms = clock.elapsed();
        recorded.append(e);
    }

    mutable QMutex mutex;
    QElapsedTimer clock;
    QVector<Event> recorded;
    QVector<Step> progress;
};
