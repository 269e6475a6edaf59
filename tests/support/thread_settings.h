// thread_settings.h: the VORLIX_THREADS settings that runs are compared under. A run with
// VORLIX_THREADS=1 takes the single-threaded path, the reference: a run with more threads
// must leave the same tree (contents, modes, times, links) and give the same messages and
// status. Threads count the whole run: on gzip input one decodes, one walks the tar and
// the rest write files; on a plain tar one reads, one walks and the rest write (with two,
// a walker and a writer).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace thread_settings {

// The single-threaded path.
inline constexpr const char* SINGLE = "1";

// The threaded setting of a comparison made thousands of times (a damage sweep, the
// whole-program fuzz target): two writers on either path, so that writers can overtake
// each other.
inline constexpr const char* MANY = "4";

// Four threads with the parallel decoder on gzip input whatever the archive's size, in
// chunks small enough for a small archive to have several (apply sets VORLIX_THREADS=4
// and VORLIX_INFLATE_CHUNK=PARALLEL_CHUNK).
inline constexpr const char* PARALLEL = "4 parallel";
inline constexpr const char* PARALLEL_CHUNK = "700";

// The threaded settings of a comparison cheap enough to run several ways: 2 is the fewest
// threads that run in parallel (on gzip input a decoder and a walker that writes; on a
// plain tar a walker and one writer), 4 as above, and 4 with the parallel decoder.
inline constexpr const char* CHEAP[] = {"2", MANY, PARALLEL};

// Puts a setting into the environment of a process about to run vorlix: VORLIX_THREADS,
// and VORLIX_INFLATE_CHUNK for PARALLEL (removed for the others).
inline void apply(const char* setting) {
    if (std::strcmp(setting, PARALLEL) == 0) {
        setenv("VORLIX_THREADS", std::string(setting, std::strchr(setting, ' ')).c_str(), 1);
        setenv("VORLIX_INFLATE_CHUNK", PARALLEL_CHUNK, 1);
    } else {
        setenv("VORLIX_THREADS", setting, 1);
        unsetenv("VORLIX_INFLATE_CHUNK");
    }
}

// VORLIX_THREADS set but empty, as if unset: the CPUs the process may use decide, and on
// gzip input the writers start in the middle of a run, once the decoder has waited long
// enough for the walker.
inline constexpr const char* AUTOMATIC = "";

// The settings an ordering stress test cycles through: 8 asks for more threads than the
// program may use, whatever it caps them at.
inline constexpr const char* STRESS[] = {"2", MANY, "8", AUTOMATIC};

} // namespace thread_settings
