#include "daemon/mtp3_mtp2_if.hpp"

#include <sys/ioctl.h>

namespace {
int device_ioctl(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg); }
tarnel_backend_fn backend = device_ioctl;
}  // namespace

void set_tarnel_backend(tarnel_backend_fn fn) { backend = fn != nullptr ? fn : device_ioctl; }
int tarnel_ioctl(int fd, unsigned long request, unsigned long arg) { return backend(fd, request, arg); }

void transfer_card_L2_to_L3() {}
void inject_L2_to_L3(msu_bfr* b) { mtp3_bfree(b, 101); }
void lsc(int, int, int, int) {}
void card_lsc(int, int, int, int) {}
int lsc_retrieve_bsnt(int, int, int) { return 0; }
void txc_send_msu(msu_bfr* b) { mtp3_bfree(b, 200); }
void report_card_link_load() {}
