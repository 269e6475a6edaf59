// bit_reader.cpp: byte fetching for the bit reader.
#include "inflate/bit_reader.h"

#include "common/input.h"
#include "common/report.h"
#include "inflate/context.h"

BitState bits;
// Until the driver sets its own: the C library's heap and a reporter of no one's.
static Memory default_memory;
static Reporter default_reporter;
InflateContext inflate_context{&default_memory, &default_reporter};

uint8_t fetch_byte() {
    int c = input_byte();
    if (c < 0) fatal_stop(*inflate_context.reporter, "vorlix: error - unexpected end of file");
    return static_cast<uint8_t>(c);
}
