#include <time.h>

#include "platform/local_time.h"

namespace kv::platform {

LocalTime localTime(std::time_t t) {
    LocalTime out;
    // The reentrant form: the crash log and the status line format times from any thread.
    localtime_r(&t, &out.fields);
    out.utcOffsetSec = out.fields.tm_gmtoff;
    return out;
}

}  // namespace kv::platform
