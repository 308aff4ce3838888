#include "rotate/configured.h"

namespace rotate {

int rotate_configured(const Configured &run, const Reporter &reporter) {
    (void)run;
    say(reporter, Level::error, "copytrunc-rotate", "no LOG given");
    return 2;
}

} // namespace rotate
