// driver.cpp: main's logic, the plain tar path, and the exit status of the run.
#include "driver/driver.h"

#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/tar_consumer.h"
#include "version.h"

#include <cstdio>

const char USAGE_BANNER[] =
    "VORLIX " VORLIX_VERSION " - TAR/TGZ decompression utility\n"
    "Written by the vorlix developers.\n"
    "Carries its own DEFLATE decoder, CRC-32 and tar reader.\n"
    "USAGE: VORLIX2 <filename> to extract from TGZ/TAR archive\n"
    " This program is free software: it may be copied and given away freely.\n"
    " It comes with no warranty of any kind.\n"
    "\n";

int extract_plain_tar() {
    uint8_t* buffer = static_cast<uint8_t*>(allocate(PLAIN_CHUNK_SIZE));
    if (!buffer) {
        report("vorlix: error - can't allocate memory");
        return -1;
    }
    for (;;) {
        size_t got = input_read(buffer, PLAIN_CHUNK_SIZE);
        if (got == 0) break;
        tar_consume(buffer, static_cast<uint32_t>(got));
    }
    // A read error ends the input as the end of the file would; it is never success.
    // looks_like_tar judged only the first block, with missing bytes taken as zero: when the
    // consumer found no header in the whole input (the file ends inside that block, or the
    // block is skipped for its empty name and only junk follows), it is no tar archive,
    // as the gzip path decides for the same bytes.
    if (tar_finish(input_stream.failed)) {
        report("vorlix: error - not a supported archive type");
        run_state.not_an_archive = true;
    }
    release(buffer);
    return 0;
}

int vorlix_main(int argc, char** argv) {
    run_state_reset();
    if (argc < 2) {
        print_line(USAGE_BANNER);
        return STATUS_USAGE;
    }
    if (!input_open(argv[1])) {
        report("vorlix: error - can't open input file");
        return STATUS_USAGE;
    }
    switch (extract_gzip()) {
    case GZIP_FAILED:
        return STATUS_REFUSED;
    case GZIP_DONE:
        break;
    default:
        input_rewind();
        if (!looks_like_tar()) {
            report("vorlix: error - not a supported archive type");
            return STATUS_USAGE;
        }
        if (extract_plain_tar() != 0) return STATUS_REFUSED;
        break;
    }
    std::fflush(stdout);
    if (run_state.out_of_memory) return STATUS_REFUSED;
    if (run_state.not_an_archive && run_state.reported == 1) return STATUS_USAGE;
    return run_state.reported ? STATUS_FATAL : STATUS_OK;
}
