// libFuzzer's entry: hands every input to the target's fuzzOne().
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzOne(data, size);
}
