// tamsel: the tray application when run alone, the command line with a subcommand.

#include "application.h"

#include "run.h"

int main(int argc, char** argv) {
    // The subcommands run on a QCoreApplication: they need no display.
    if (tamsel::cli::wantsCommand(argc, argv))
        return tamsel::cli::run(argc, argv);
    return tamsel::Application::run(argc, argv);
}
