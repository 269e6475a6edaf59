// fast_inflate.cpp: the fast DEFLATE decoder. Until it is in place it is the reference.
#include "inflate/inflate.h"

int decode_deflate_stream_fast() {
    return decode_deflate_stream_reference();
}
