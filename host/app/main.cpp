#include "common/memory_policy.h"
#include "host/app/command_line_processor.h"

int main(int argc, char **argv)
{
    // Before any other thread exists, so that every arena follows it.
    kolvo::memory::applyAtStart();
    return TCommandLineProcessor::mainProcess(argc, argv);
}
