// bit_reader.cpp: the bit state of the reference decoder, and the decoder's context.
#include "inflate/bit_reader.h"

#include "common/report.h"
#include "inflate/context.h"

BitState bits;
// Until the driver sets its own: the C library's heap and a reporter of no one's.
static Memory default_memory;
static Reporter default_reporter;
InflateContext inflate_context{&default_memory, &default_reporter};
