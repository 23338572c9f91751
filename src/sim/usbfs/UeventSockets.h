// Where the processes on one umockdev testbed hear its uevents, and the lock that keeps
// the testbed's sending and the processes' binding of those sockets apart.
//
// umockdev's preload stands in for a process's netlink socket with a Unix datagram
// socket named event<descriptor number> in the testbed's folder, and the testbed sends
// each uevent to every socket named event<digit>... there. Two processes whose netlink
// sockets have the same number (two copies of one program, started alike) would share
// one name: the second takes it from the first, which hears nothing more, as no process
// on a real kernel ever does. The preload library quorvane_usbfs_uevents (loaded before
// umockdev's) moves the first one's socket aside under that lock, and the server sends
// under it, so that no uevent misses a socket being moved.
#pragma once

namespace sim::usbfs {

// The lock file in the testbed's folder (not a name the testbed sends to).
inline constexpr const char* ueventLockName = "uevent-sockets.lock";

} // namespace sim::usbfs
