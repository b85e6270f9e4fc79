#include "common/memory_policy.h"
#include "host/app/command_line_processor.h"

#include <cstring>

namespace {

// The screen worker, which the service starts with "-work": it takes no
// peer's bytes but the service's bounded records, and allocates and drops a
// frame's buffers many times a second, which a fixed map threshold would
// turn into a mapping and page faults per buffer.
bool isScreenWorker(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-work") == 0 || std::strcmp(argv[i], "--work") == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any other thread exists, so that every arena follows it.
    if (!isScreenWorker(argc, argv))
        kolvo::memory::applyAtStart();
    return TCommandLineProcessor::mainProcess(argc, argv);
}
