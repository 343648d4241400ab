// brimlow [options of brimlow-core]: starts Brimlow from its installation
// folder and ends when it ends.
#include "launcher/launcher.h"

int main(int argc, char** argv) { return launcher::run(argc, argv); }
