// Entry point of the signalling point daemon.
#include "daemon/init.hpp"

int main(int argc, char** argv) {
    init(argc, argv);
    main_loop();
}
