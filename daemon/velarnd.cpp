// Entry point of the signalling point daemon.  The program carries the
// software card (sim/), which start-up opens in place of the card device when
// VELARN_TARNEL_EMU names its file.
#include "daemon/init.hpp"
#include "sim/tarnel_emu.hpp"

int main(int argc, char** argv) {
    static const tarnel_software_card software_card{tarnel_emu_open, tarnel_emu_ioctl, tarnel_emu_wait_fd,
                                                        tarnel_emu_next_due};
    install_software_card(&software_card);
    init(argc, argv);
    main_loop();
}
