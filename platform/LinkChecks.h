// Checks made before a file is replaced by a hard link to its duplicate:
// whether the two files' metadata agree, and whether anyone else holds the
// file open. Descriptors stay the caller's: nothing here closes them.
#pragma once

#include <string>

namespace twinsift {

// Empty when replacing the file of `a` by a hard link to the file of `b`
// would change nothing but the name as far as metadata goes: the same
// owner, group, permission bits (set-user-ID, set-group-ID and sticky
// included) and extended attributes, that is the same set of names with
// byte-identical values in every namespace this process can list (user.,
// trusted. for root, security., and system.posix_acl_access /
// system.posix_acl_default, which is how POSIX ACLs appear). Otherwise a
// short lower-case reason naming the first difference found: "owner
// differs", "group differs", "mode differs", "ACL differs", "capabilities
// differ" (security.capability), "extended attributes differ", or
// "extended attributes unreadable" when the attributes could not be read
// (fail safe: what can't be compared counts as different). A file system
// without extended attributes counts as one whose files have none.
// `a` and `b` are descriptors on regular files, opened O_RDONLY or O_PATH
// (the attributes of an O_PATH descriptor are read through /proc/self/fd,
// so without /proc they are unreadable); anything else answers "not a
// regular file" or "cannot examine".
std::string MetadataDifference(int a, int b);

enum class LeaseResult {
  Taken,        // the lease is held; give it back with ReleaseLease
  InUse,        // another descriptor has the file open (or it can't be told)
  Unsupported,  // no lease can be had here; go on as without a lease
};

// Takes a write lease on `fd`'s file. The kernel grants a write lease only
// while no other descriptor (of this or any other process) has the file
// open, for reading or for writing, so Taken proves that nobody else holds
// the file open at this moment, and InUse that someone does. `fd` must be
// opened O_RDONLY (an O_PATH descriptor cannot hold a lease) by the file's
// owner or by a process with CAP_LEASE.
//
// Unsupported: the file system refuses leases (network and pseudo file
// systems, or leases turned off in /proc/sys/fs/leases-enable), or this
// process may not take one (neither owner nor CAP_LEASE); the caller then
// learns nothing about other openers. Any other failure answers InUse, so
// that a file whose state can't be told is left alone.
//
// Hazards while the lease is held: another process that opens the file
// blocks until ReleaseLease, or until /proc/sys/fs/lease-break-time (45 s
// by default) has passed and the kernel takes the lease away, so hold it
// only around the replacement itself. The kernel signals the holder when
// someone opens the file (SIGIO by default, which would end the process);
// this call points that signal at nobody (F_SETOWN 0) and, for the moment
// between the two calls, at SIGURG (F_SETSIG), which is ignored unless the
// program handles it, so the descriptor must not be used for O_ASYNC
// signals too. A lease that broke shows as F_GETLEASE no longer answering
// F_WRLCK.
LeaseResult TakeWriteLease(int fd);

// Gives back a lease TakeWriteLease took on `fd` (F_UNLCK); without one it
// does nothing. Closing the descriptor also gives it back.
void ReleaseLease(int fd);

}  // namespace twinsift
