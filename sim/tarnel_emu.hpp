// Software card: an in-process stand-in for the MTP2 card module.  It takes
// the same ioctl requests and records as the device, and runs ITU-T Q.703
// MTP2 on each configured timeslot over UDP (one signal unit per datagram).
#pragma once

// Reads the software card's configuration file.  Returns 0, or -1 with a
// reason in the text buffer.
int tarnel_emu_open(const char* conf_file, char* why, unsigned long why_size);
// The backend: same requests, records and results as the device's ioctl.
int tarnel_emu_ioctl(int fd, unsigned long request, unsigned long arg);
// Drops every link and socket and forgets the configuration (tests).
void tarnel_emu_close();
