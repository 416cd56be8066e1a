// The two Core reply decoders on any reply: the status from the input's first two bytes, the body the
// rest. Each answers a value or one sentence; a 2xx reply decodes the same way through both.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/src/api/core_client.hpp"
#include "fuzz/check.hpp"

namespace api = zarvel::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    api::HttpReply reply;
    reply.status = 100 + ((data[0] << 8 | data[1]) % 500);
    reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    reply.headers = {{"Content-Type", "application/json"}};

    auto decoded = api::decode_core_response(reply);
    auto mapped = api::map_core_response(reply);
    if (!decoded) ZARVEL_FUZZ_CHECK(!decoded.error().empty());
    if (!mapped) ZARVEL_FUZZ_CHECK(!mapped.error().empty());
    if (reply.status >= 200 && reply.status < 300) {
        ZARVEL_FUZZ_CHECK(decoded.has_value() == mapped.has_value());
        if (decoded) ZARVEL_FUZZ_CHECK(*decoded == *mapped);
    } else {
        ZARVEL_FUZZ_CHECK(!decoded && !mapped);
        ZARVEL_FUZZ_CHECK(mapped.error().starts_with("zarvel-error:"));
    }
    (void)reply.header("content-type");
    return 0;
}
