// thread_settings.h: the VORLIX_THREADS settings that runs are compared under. A run with
// VORLIX_THREADS=1 takes the single-threaded path, the reference: a run with more threads
// must leave the same tree (contents, modes, times, links) and give the same messages and
// status. Threads count the whole run: on gzip input one decodes, one walks the tar and
// the rest write files; on a plain tar the walker is the main thread and the rest write.
#pragma once

namespace thread_settings {

// The single-threaded path.
inline constexpr const char* SINGLE = "1";

// The threaded setting of a comparison made thousands of times (a damage sweep, the
// whole-program fuzz target): two writers on gzip input, three on a plain tar, so that
// writers can overtake each other.
inline constexpr const char* MANY = "4";

// The threaded settings of a comparison cheap enough to run three ways: 2 is the fewest
// threads that run in parallel (on gzip input, no writer apart from the walker; on a
// plain tar, one writer), 4 as above.
inline constexpr const char* CHEAP[] = {"2", MANY};

// VORLIX_THREADS set but empty, as if unset: the CPUs the process may use decide, and on
// gzip input the writers start in the middle of a run, once the decoder has waited long
// enough for the walker.
inline constexpr const char* AUTOMATIC = "";

// The settings an ordering stress test cycles through: 8 gives more writers than most
// archives of a test have entries in flight.
inline constexpr const char* STRESS[] = {"2", MANY, "8", AUTOMATIC};

} // namespace thread_settings
