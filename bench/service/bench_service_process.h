#pragma once
// The built service for a benchmark: its own folder under /tmp (HOME, data,
// runtime and temp folders, user and port), a known access password, extra
// environment variables, and a stop when the object goes.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class BenchService
{
public:
    static inline const QString Password = QStringLiteral("bench password 7");

    // In the values of extra, "{root}" stands for the service's folder.
    explicit BenchService(const QProcessEnvironment &extra = QProcessEnvironment());
    ~BenchService();
    BenchService(const BenchService &) = delete;
    BenchService &operator=(const BenchService &) = delete;

    quint16 port() const { return fPort; }
    QString root() const { return fRoot; }
    qint64 pid() const { return fProcess.processId(); }

private:
    QString fRoot;
    quint16 fPort = 0;
    QProcess fProcess;
};

// utime + stime of a process, in milliseconds.
double processCpuMs(qint64 pid);
// Its resident size, in KiB.
qint64 processResidentKiB(qint64 pid);
