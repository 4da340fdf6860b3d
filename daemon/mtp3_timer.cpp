#include "daemon/mtp3_timer.hpp"

void mtp3_init_timers() {}
void mtp3_add_timer(int, int, int) {}
void mtp3_cancel_timer(int, int, int) {}
void mtp3_run_timers() {}
void mtp3_expired_timer(timer_entry*) {}
int mtp3_timer_count() { return 0; }
int mtp3_timer_running(int, int, int) { return 0; }
