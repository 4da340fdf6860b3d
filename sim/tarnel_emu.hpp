// Software card: an in-process stand-in for the MTP2 card module.  It takes
// the same ioctl requests and records as the device, and runs ITU-T Q.703
// MTP2 on each configured timeslot over UDP (one signal unit per datagram).
#pragma once

#include <cstdint>

struct mtp2_link;

// Reads the software card's configuration file.  Returns 0, or -1 with a
// reason in the text buffer.
int tarnel_emu_open(const char* conf_file, char* why, unsigned long why_size);
// The backend: same requests, records and results as the device's ioctl.
int tarnel_emu_ioctl(int fd, unsigned long request, unsigned long arg);
// Drops every link and socket and forgets the configuration (tests).
void tarnel_emu_close();

// ---------------------------------------------------------------- card instances
// The functions above work on one default card.  Several independent cards
// can live in one process (two cards back to back in a test, or a bench).

struct tarnel_emu_card;

// nullptr with a reason when the configuration file is bad or a socket
// cannot be opened.
tarnel_emu_card* tarnel_emu_card_open(const char* conf_file, char* why, unsigned long why_size);
int tarnel_emu_card_ioctl(tarnel_emu_card* card, unsigned long request, unsigned long arg);
void tarnel_emu_card_close(tarnel_emu_card* card);
tarnel_emu_card* tarnel_emu_default_card();

// Receives what is on the wire and runs the link timers and transmitters
// (GETMSU does this itself when it has nothing queued).
void tarnel_emu_card_poll(tarnel_emu_card* card);

// ---------------------------------------------------------------- waiting on the card
// What a caller needs to sleep until the card has something to do, instead
// of polling it: a descriptor that is readable while any link's socket holds
// input (the card's epoll descriptor; -1 without a card), and the instant on
// the monotonic clock (ns) of the card's next work: 1 while messages wait for
// GETMSU, else the earliest link deadline (timer, transmitter, owed
// acknowledgement), 0 when nothing is due at all.
int tarnel_emu_card_wait_fd(const tarnel_emu_card* card);
std::uint64_t tarnel_emu_card_next_due(const tarnel_emu_card* card);
// The same for the default card.
int tarnel_emu_wait_fd();
std::uint64_t tarnel_emu_next_due();

// ---------------------------------------------------------------- test hooks

// The link of a configured timeslot, or nullptr.
const mtp2_link* tarnel_emu_card_link(tarnel_emu_card* card, int facility, int slot);
// Drops the nth datagram (1 = the next one) that the timeslot sends from now
// on; with msu_only only MSUs are counted.  nth 0 cancels.
void tarnel_emu_card_drop(tarnel_emu_card* card, int facility, int slot, unsigned nth, int msu_only);
// Holds (on nonzero) every MSU the timeslot receives: the card has no room
// for it, so the link neither accepts nor acknowledges it (a far end that
// stops acknowledging while it keeps sending its FISUs).  0 releases.
void tarnel_emu_card_hold(tarnel_emu_card* card, int facility, int slot, int on);
// Sends one datagram out of the timeslot's socket as if its link had sent it
// (a far end sending errored signal units); the link's own state is untouched.
void tarnel_emu_card_send_raw(tarnel_emu_card* card, int facility, int slot, const std::uint8_t* octets, int length);
// Sends the nth datagram (counted the same way) twice, as a wire that
// repeats; nth 0 cancels.
void tarnel_emu_card_repeat(tarnel_emu_card* card, int facility, int slot, unsigned nth, int msu_only);
// Sees every signal unit sent (outgoing -1) or received (0); dropped
// datagrams are not seen.
using tarnel_emu_tap_fn = void (*)(void* ctx, int facility, int slot, int outgoing, const std::uint8_t* su,
                                   int length);
void tarnel_emu_card_set_tap(tarnel_emu_card* card, tarnel_emu_tap_fn fn, void* ctx);
// Number of system calls the card has made to read or wait on its sockets.
std::uint64_t tarnel_emu_card_rx_syscalls(const tarnel_emu_card* card);
