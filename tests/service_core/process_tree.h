#pragma once
// Finds the processes that a role process started, through /proc, so that a
// test can watch them and end them in its teardown.

#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace kolvo::test {

struct ChildProcess
{
    qint64 pid = 0;
    QStringList arguments; // program path first
};

// Live (not zombie) children of parent.
std::vector<ChildProcess> childProcesses(qint64 parent);
bool processAlive(qint64 pid);
// The agent panels ("-tray") among them.
std::vector<ChildProcess> panelProcesses(qint64 parent);

// Kills every process in pids that is still alive (teardown helper).
class ProcessReaper
{
public:
    ~ProcessReaper();
    void add(qint64 pid) { fPids.push_back(pid); }

private:
    std::vector<qint64> fPids;
};

// Whatever the roles started and left to this process (a child subreaper)
// is ended and reaped, also when a check failed half-way.
struct OrphanReaper
{
    ~OrphanReaper();
};

} // namespace kolvo::test
