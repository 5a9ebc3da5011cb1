// Calls that a signal may interrupt before they did anything, made again until they are not
// interrupted: nothing is lost or doubled by the second try, since an interrupted call took,
// sent or waited for nothing.
#pragma once

#include <cerrno>

namespace pinpub {

// A system call that reports failure as -1 with errno: `call` again while it fails with
// EINTR. Returns the first result that is not such a failure, errno as the call left it.
template <typename Call>
auto retry_on_eintr(Call call)
{
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

// A library call that throws `Error` (with its error number in num()), as a ZeroMQ binding
// does: `call` again while it throws EINTR.
template <typename Error, typename Call>
auto retry_after_signal(Call call)
{
    for (;;) {
        try {
            return call();
        } catch (const Error& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

}  // namespace pinpub
