#pragma once
// A block of one of this user's markers, made or attached here as roles make
// and attach them (TUserMarker): for tests that stand in for a killed role's
// block or for a watcher. Lets go when it goes; whoever lets go last removes
// the block, as roles do.

#include <QString>
#include <QtGlobal>

namespace kolvo::test {

class MarkerBlock
{
public:
    MarkerBlock() = default;
    ~MarkerBlock() { detach(); }
    MarkerBlock(const MarkerBlock &) = delete;
    MarkerBlock &operator=(const MarkerBlock &) = delete;

    // Makes the name's block in its first slot with the markers' layout and
    // this beat (0: as a role leaves it before its first beat).
    bool create(const QString &name, qint64 beat);
    // Attaches this user's block of the name.
    bool attach(const QString &name);
    void detach();

    qint32 size() const;
    qint32 value() const;
    qint64 beat() const;

private:
    int fId = -1;
    char *fBlock = nullptr;
};

} // namespace kolvo::test
