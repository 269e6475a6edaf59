// thread_settings.h: the VORLIX_THREADS settings that runs are compared under. A run with
// VORLIX_THREADS=1 takes the single-threaded path, the reference: a run with more threads
// must leave the same tree (contents, modes, times, links) and give the same messages and
// status. Threads count the whole run: on gzip input one decodes, one walks the tar and
// the rest write files; on a plain tar one reads, one walks and the rest write (with two,
// a walker and a writer).
#pragma once

namespace thread_settings {

// The single-threaded path.
inline constexpr const char* SINGLE = "1";

// The threaded setting of a comparison made thousands of times (a damage sweep, the
// whole-program fuzz target): two writers on either path, so that writers can overtake
// each other.
inline constexpr const char* MANY = "4";

// The threaded settings of a comparison cheap enough to run three ways: 2 is the fewest
// threads that run in parallel (on gzip input a decoder and a walker that writes; on a
// plain tar a walker and one writer), 4 as above.
inline constexpr const char* CHEAP[] = {"2", MANY};

// VORLIX_THREADS set but empty, as if unset: the CPUs the process may use decide, and on
// gzip input the writers start in the middle of a run, once the decoder has waited long
// enough for the walker.
inline constexpr const char* AUTOMATIC = "";

// The settings an ordering stress test cycles through: 8 asks for more threads than the
// program may use, whatever it caps them at.
inline constexpr const char* STRESS[] = {"2", MANY, "8", AUTOMATIC};

} // namespace thread_settings
