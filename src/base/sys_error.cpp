// Exceptions for failed calls, with the call, its object and the error text in what().
#include "base/sys_error.h"

namespace pinpub {

std::system_error sys_error(const std::string& call, const std::string& path, int err)
{
    return std::system_error(err, std::generic_category(), call + " " + path);
}

}  // namespace pinpub
