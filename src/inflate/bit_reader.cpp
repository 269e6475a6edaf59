// bit_reader.cpp: byte fetching for the bit reader.
#include "inflate/bit_reader.h"

#include "common/input.h"
#include "common/report.h"

BitState bits;

uint8_t fetch_byte() {
    int c = input_byte();
    if (c < 0) fatal_stop("vorlix: error - unexpected end of file");
    return static_cast<uint8_t>(c);
}
