// Daemon frame: start-up, command line, main loop, end handler; the
// configuration section readers, which fill the signalling network tables
// (daemon/net_tables.hpp).
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "daemon/net_tables.hpp"

// ---------------------------------------------------------------- process state

extern int daemon_mode;       // 1 daemon, 0 after "-i"
extern int verbose_mode;      // -1 after "-v"
extern int verbose_group;
extern int show_msu;          // -1: capture every MSU
extern const char* program_name;
extern fd_set read_fds;
extern int max_fd;
extern int cli_fd;
extern int tarnel_fd;
extern std::uint32_t loop_count;

// ---------------------------------------------------------------- start-up and loop

void init(int argc, char** argv);
void main_loop_pass();        // one pass of the main loop
[[noreturn]] void main_loop();
void parse_command_line(int argc, char** argv);
void print_version();
void print_usage();
[[noreturn]] void daemon_prg_end(const char* file, const char* function, const char* text);
void signal_handler(int signo);
// Ends the process as the SIGINT handler asks ("Got Signal %i", then the end
// handler) once a signal has been noted; returns at once otherwise.  Called
// by the main loop on every pass and by start-up waits that retry.
void check_pending_signal();
int wait_for_input();
// The software card's wait: layer-4, command and card sockets together, until
// input, a signal, the card's next deadline, the MTP3 timer expiry given (ns
// on the monotonic clock, 0 none) has passed, or at most 50 ms.  With nap
// (the card delivered in the last drain) the card's descriptor is left out and
// the wait lasts at most 100 us, as the card module's loop waits.  Returns
// select's result; read_fds holds the ready descriptors.
int wait_for_card_or_input(std::uint64_t now, std::uint64_t timer_due, bool nap = false);

// Configuration section readers.
void conf_global();
void conf_cli();
void conf_crosslink();
void conf_card_facilities();
void conf_mtp2links();
void conf_mtp3timers();
// Hands the durations and every owner's expiry table to the timer module.
void register_mtp3_timers();
void conf_mtp3linksets();
void conf_paths();
void conf_routes();

// Card facility and card module start-up steps.
void create_cardctl_lock();
void stop_card_facilities();
// The card in software that open_tarnel opens when VELARN_TARNEL_EMU names
// its file; the program's entry installs it.  nullptr: none.
void install_software_card(const tarnel_software_card* card);
void open_tarnel();
void conf_tarnel();
void power_on_links();
void start_card_facilities();
void remove_cardctl_lock();
