// driver.h: the command-line driver: argument check, choice between the gzip and the
// plain tar path, exit status.
#pragma once

#include <cstdint>

// Chunk size of the plain tar path; the tar consumer accepts any chunking.
constexpr uint32_t PLAIN_CHUNK_SIZE = 64 * 1024;

// The whole program; returns the exit status (0, 1, 2, or -1 which the shell sees as 255).
int vorlix_main(int argc, char** argv);

// Reads input_stream to its end in chunks into the tar consumer; -1 when the read buffer
// cannot be allocated (reported), else 0.
int extract_plain_tar();

enum GzipOutcome : int { GZIP_DECLINED, GZIP_FAILED, GZIP_DONE };
// Extracts every gzip member at the start of input_stream into the tar consumer.
int extract_gzip();

// The usage banner, printed without an argument.
extern const char USAGE_BANNER[];
