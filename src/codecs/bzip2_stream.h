// bzip2_stream.h: bzip2 streams decoded through libbz2.
#pragma once

#include "codecs/codec.h"

extern const Codec BZIP2_CODEC;
