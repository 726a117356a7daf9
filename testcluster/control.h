// Text commands that drive a running test cluster, one per line, for a test
// that runs the cluster in a child process (quor-testcluster reads them on
// its standard input):
//   stop cldb|fs N          restart cldb|fs N
//   master N                promote N CALLS
//   counters                reset
//   ports                   clear
//   fault drop|close|reject|hold cldb|fs N PROGRAM PROCEDURE|* [COUNT]
//   fault delay MS cldb|fs N PROGRAM PROCEDURE|* [COUNT]
//   fault status S cldb|fs N PROGRAM PROCEDURE|* [COUNT]
//   release
//   corrupt fs N [COUNT]    remoteread fs N [COUNT]
//   databytes               filesize PATH
//   segments
//   kvput PATH KEY VALUE
//   userticket NAME SECONDS [external | uid UID]    blacklist UID [listonly]
//   advertise cldb|fs N PORT              wiresecure PATH
// The answer is zero or more lines of output and then "ok" or "error TEXT".
// counters prints "cldb|fs N PROGRAM PROCEDURE CALLS" per counter that is not
// 0; ports prints "cldb|fs N A.B.C.D:PORT" per server; COUNT -1 is for ever.
// corrupt flips a byte in the next COUNT read replies of a file server,
// remoteread answers its next COUNT local reads over the connection;
// databytes prints "written-remote W written-shm X read-remote Y read-shm Z"
// (reset clears these too); segments lets go of the clients' shared-memory
// segments no live connection needs and prints "segments N bytes B" for
// those still attached; filesize prints the size of the file at PATH
// (from the root volume's root); kvput puts one entry (KEY's bytes as
// given) into the key-value store at PATH. For a secure cluster:
// userticket writes a ticket file HOME/conf/NAME for the calling user that
// expires SECONDS from now (negative: expired), printing its path (with
// "uid UID", a ticket of that uid and group instead); blacklist
// refuses the user's external tickets from now on (listonly: the cluster
// directory only lists the user with the server key); advertise makes the
// cluster directory name that server at PORT (a relay in front of it);
// wiresecure turns wire security on for PATH and what is made below it.
#pragma once

#include <string>
#include <vector>

namespace quor {
namespace testcluster {

class TestCluster;

// Runs one command line on `cluster`; appends the output lines (without
// newlines, the final "ok" or "error TEXT" included) to `out`. Threading: as
// the cluster's members.
void RunControlCommand(TestCluster &cluster, const std::string &line, std::vector<std::string> *out);

}  // namespace testcluster
}  // namespace quor
