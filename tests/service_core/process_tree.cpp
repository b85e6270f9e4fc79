/*
 * Lists and ends processes by reading /proc. readStat takes a process's state letter and parent
 * pid from its stat file, and childProcesses keeps the numeric /proc entries whose parent matches
 * and reads their argument lists. The two reapers use these in their destructors to kill what a
 * test left running.
 */
#include "process_tree.h"

#include <QDir>
#include <QFile>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kolvo::test {

namespace {

// Fields of /proc/<pid>/stat after the command name: state, ppid, ...
bool readStat(qint64 pid, char *state, qint64 *ppid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    // The command name in parentheses may itself hold spaces or ')', so the fields are taken after
    // the last ')'; the +2 skips that ')' and the space after it.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return false;
    *state = fields[0].at(0);
    *ppid = fields[1].toLongLong();
    return true;
}

} // namespace

std::vector<ChildProcess> childProcesses(qint64 parent)
{
    std::vector<ChildProcess> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        char state = 0;
        qint64 ppid = 0;
        // Non-numeric entries, processes that vanished between the listing and the read, other
        // parents' children and zombies (exited, only waiting to be reaped) are all skipped.
        if (!ok || !readStat(pid, &state, &ppid) || ppid != parent || state == 'Z')
            continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        ChildProcess child;
        child.pid = pid;
        // cmdline separates the arguments with NUL bytes; empty words, such as the one after the
        // trailing NUL, are dropped.
        for (const QByteArray &word : cmd.readAll().split('\0')) {
            if (!word.isEmpty())
                child.arguments << QString::fromLocal8Bit(word);
        }
        out.push_back(child);
    }
    return out;
}

bool processAlive(qint64 pid)
{
    char state = 0;
    qint64 ppid = 0;
    return readStat(pid, &state, &ppid) && state != 'Z';
}

ProcessReaper::~ProcessReaper()
{
    for (qint64 pid : fPids) {
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
}

std::vector<ChildProcess> panelProcesses(qint64 parent)
{
    std::vector<ChildProcess> panels;
    for (const ChildProcess &child : childProcesses(parent)) {
        if (child.arguments.contains(QStringLiteral("-tray")))
            panels.push_back(child);
    }
    return panels;
}

OrphanReaper::~OrphanReaper()
{
    for (const ChildProcess &child : childProcesses(::getpid()))
        ::kill(pid_t(child.pid), SIGKILL);
    // Reaps every exited child without blocking, so the children just killed do not remain as
    // zombies of this process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace kolvo::test
