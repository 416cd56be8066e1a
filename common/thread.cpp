/*
 * Names the calling thread, cutting the name to 15 bytes on a UTF-8 boundary to fit the Linux
 * limit.
 */
#include "common/thread.hpp"

#include <pthread.h>

#include "common/text.hpp"

namespace zarvel {

std::string thread_name_for_os(std::string_view name) { return std::string(cut_bytes_on_boundary(name, 15)); }

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), thread_name_for_os(name).c_str());
}

}  // namespace zarvel
