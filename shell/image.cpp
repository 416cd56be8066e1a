/*
 * Turns a page's JSON argument into a shared, read-only Image found by number in the app's
 * resource table. It refuses non-integers, negative numbers, numbers beyond the range of
 * ResourceTable::Id, and numbers that name no Image.
 */
#include "shell/image.hpp"

#include <limits>

#include "shell/app.hpp"

namespace zarvel::shell {

Result<std::shared_ptr<const Image>> image_argument(App& app, const json::Json& value) {
    // The range is checked on the 64-bit value first, so that the later conversion to
    // ResourceTable::Id cannot change the number. For example, -1 is refused here rather than
    // becoming a large id.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > std::numeric_limits<ResourceTable::Id>::max())
        return fail("The image must be given by the number of an image made before");
    auto image = app.resources().get<Image>(value.get<ResourceTable::Id>());
    if (!image) return fail("There is no image with that number");
    return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace zarvel::shell
