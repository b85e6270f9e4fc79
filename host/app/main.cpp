#include "host/app/command_line_processor.h"

int main(int argc, char **argv)
{
    return TCommandLineProcessor::mainProcess(argc, argv);
}
