// tamsel-app: the tray application, which `tamsel` becomes when run alone or with a tamsel: link.

#include "controller/application.h"

int main(int argc, char** argv) {
    return tamsel::Application::run(argc, argv);
}
