/*
 * Passes the arguments to the command-line processor and returns its result.
 */
#include "host/command_line_processor.h"

int main(int argc, char **argv)
{
    return TCommandLineProcessor::mainProcess(argc, argv);
}
